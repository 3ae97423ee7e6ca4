#pragma once

// FFmpeg runs that report their progress on standard output
// ("-progress pipe:1") while their error output is collected.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tools {

struct ProgressRun {
  platform::ExitStatus status;
  std::string errors;    // standard error (its last kKeptErrorBytes)
  bool stalled = false;  // killed after kSilenceLimit without output
};

inline constexpr size_t kKeptErrorBytes = 256 * 1024;
// FFmpeg writes a progress block twice a second; this long a silence means
// it hangs on its input.
inline constexpr auto kSilenceLimit = std::chrono::minutes(5);

// Starts the program without a console, calls onStarted, then onLine for
// every line of its standard output, and waits for its end. A stop request
// kills the program (and its process group). Fails only when it cannot be
// started.
base::Result<ProgressRun> RunWithProgress(const std::vector<std::string>& argv, const std::function<void()>& onStarted,
                                          const std::function<void(std::string_view line)>& onLine,
                                          std::stop_token stop = {});

// The percentage an "out_time_ms=<microseconds>" line stands for against a
// duration in seconds: truncated and capped at 100; none for any other line
// or a duration of 0.
std::optional<int> progressPercent(std::string_view line, double durationSeconds);

}  // namespace tools
