#pragma once

// Media files shaped like the capture history's (one-minute MPEG-TS
// segments of H.264, the webcam worker's MP4 and WebM chunks), made by the
// real FFmpeg from its test pictures. Each shape is made once per program
// and copied where a test wants it.

#include <filesystem>
#include <optional>
#include <string>

#include "base/time.h"

namespace testsupport {

enum class MediaKind { Segment, Mp4Chunk, WebmChunk };

struct MediaShape {
  int seconds = 60;
  int width = 160;
  int height = 120;
  int fps = 10;
  int kbps = 0;  // 0: the encoder's choice
  // FFmpeg's select expression of the moments that hold pictures, with the
  // times of the others left out (a camera that stalled, or whose first
  // picture came late); empty: every moment.
  std::string pictures = {};
};

// Writes a file of the kind and shape to path (its folders created) and,
// when given, sets its modification time. Throws when FFmpeg fails.
void PutMedia(const std::filesystem::path& path, MediaKind kind, const MediaShape& shape = {},
              std::optional<base::Time> modified = std::nullopt);

// Sets the entry's modification time (a link itself is not changed).
void SetModified(const std::filesystem::path& path, base::Time modified);

// The duration ffprobe reads from the file, in seconds; -1 when it reads none.
double ProbeSeconds(const std::filesystem::path& path);

}  // namespace testsupport
