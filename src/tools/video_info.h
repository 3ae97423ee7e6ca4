#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tools {

struct VideoInfo {
  int width = 0;
  int height = 0;
  std::string codec;    // "h264", "h265", "mjpeg" or ""
  double duration = 0;  // whole seconds
};

// A video's size, codec and duration as FFmpeg reports them; zeros and an
// empty codec when they cannot be read. Never fails.
VideoInfo GetVideoInfo(const std::string& path);
// The same, read from FFmpeg's report on a file (for tests and callers that
// already hold it).
VideoInfo parseVideoInfo(std::string_view report);

// 32 lower-case hexadecimal digits.
base::Result<std::string> getFileMD5(const std::string& path);

// The most telling line of FFmpeg's error output, or "".
std::string extractFFmpegError(std::string_view output);

}  // namespace tools
