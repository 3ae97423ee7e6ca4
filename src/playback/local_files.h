#pragma once

// Which local files the playback and combine routes may read and write: the
// storage folder of proof videos, and the private folder where combine puts
// what it makes of remote sources. Any other path is treated as missing, and
// so is an output still being written (a partial file, base/partial_file.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/file_source.h"

namespace playback {

// A source FFmpeg reads itself: "http://", "https://" or "rtsp://"
// (letter case as written).
bool isRemoteSource(std::string_view value);

// The value made absolute and clean when it lies inside the storage folder
// (or the combine output folder, once it exists), matched by whole path
// components with links resolved; none otherwise.
std::optional<std::string> servableLocalPath(const std::string& value);

// A file of those folders opened for serving. The file is opened first and
// the place it really is checked from the open descriptor, so that a link
// swapped in meanwhile cannot lead elsewhere.
struct LocalFile {
  std::string path;  // the value made absolute and clean
  std::unique_ptr<web::OpenFile> file;
};
// The failure of a missing file and of one outside the folders alike.
inline constexpr std::string_view kNotServable = "file not found";
base::Result<LocalFile> openServableFile(const std::string& value);

// The folder (mode 0700, made on first use) that holds the combined videos
// of remote sources.
base::Result<std::string> combineOutputFolder();

// The last element of a path written with "/" or "\\".
std::string lastPathElement(std::string_view path);

}  // namespace playback
