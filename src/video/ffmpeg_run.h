#pragma once

// FFmpeg runs of the transcoder and the editor: progress from the
// "out_time_ms=" lines of "-progress pipe:1", the last lines of the error
// output in the error, and a kill on a stop request.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace video {

struct FFmpegProgress {
  int percent = 0;    // whole percent of the expected duration, at most 100
  int remaining = 0;  // whole seconds left; 0 until 5 seconds are written and 5 have passed
};

// The progress a line stands for: one holding "out_time_ms=" and digits
// (microseconds of output written), read against the expected duration and
// the seconds since the start. None for other lines ("out_time_ms=N/A") and
// for a duration of 0.
std::optional<FFmpegProgress> parseProgressLine(std::string_view line, double durationSeconds, double elapsedSeconds);

// The error of a failed run: the wait error alone when the error output is
// empty, else "<wait error>. FFmpeg Error: <last 5 lines joined by " | ">".
std::string failureText(const std::string& waitError, std::string_view errorOutput);

// `"<program>" <arguments joined by spaces>`, for logs and errors.
std::string commandText(const std::string& program, const std::vector<std::string>& args);

using ProgressFunc = std::function<void(int percent, int remainingSeconds)>;

// Runs FFmpeg without a console and reports progress for every progress
// line (nothing when the duration is 0). A start failure is returned as it
// is; a stop request kills FFmpeg and the run fails.
base::Status runFFmpegCmd(std::stop_token stop, const std::string& ffmpegPath, const std::vector<std::string>& args,
                          const ProgressFunc& onProgress, double durationSeconds);

}  // namespace video
