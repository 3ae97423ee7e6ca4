#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace capture {

// The capture history tree: <roaming config>/Kivandor/history/<camera id>/
// <year>/<month>/<day>/<hour>/, all in local time. The data-folder override
// does not move it.

// The folder that holds every camera's history.
std::string HistoryRoot();
// The folder of one camera.
std::string CameraHistoryDir(const std::string& cameraID);

// The hour folder of the camera for the time (local time). Does not create
// it.
std::string GetCameraStorageDir(const std::string& cameraID, base::Time t);
// Creates the hour folder (0755) and returns its path.
base::Result<std::string> CreateCameraStorageDir(const std::string& cameraID, base::Time t);
// Creates the folders of the hour of `now` and of the next hour: FFmpeg
// opens the next hour's segment itself and creates no folders, so a capture
// started just before the hour turns needs the next one already. Gives the
// failure of the current hour's folder.
base::Status PrepareHourFolders(const std::string& cameraID, base::Time now);

// The output pattern of the segment muxer: the camera folder joined with
// "%Y/%m/%d/%H" and "rec_%M-%S.ts", forward slashes only. FFmpeg expands the
// fields from local time when it opens each segment, and creates no folders.
std::string SegmentPattern(const std::string& cameraID);

inline constexpr int kSegmentSeconds = 60;

// Whether a segment of the camera holds data written at or after since (its
// hour folders from since's to now's are looked at).
bool SegmentWrittenSince(const std::string& cameraID, base::Time since);

// "chunk_<startedAt ms>_<sequence, at least 8 digits><ext>".
std::string ChunkFileName(int64_t startedAtMs, uint64_t sequence, std::string_view mediaType);
// ".mp4", ".webm" or ".bin" from the upload's media type.
std::string ChunkExtension(std::string_view mediaType);

}  // namespace capture
