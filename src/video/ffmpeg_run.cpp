/*
 * Runs FFmpeg through tools::RunWithProgress and turns its output into progress and errors. Each
 * output line goes to parseProgressLine together with the seconds since the process started. A
 * failed run joins its wait status with the tail of the error output through failureText.
 */
#include "video/ffmpeg_run.h"

#include <chrono>
#include <cstdint>

#include "base/strings.h"
#include "tools/ffmpeg_progress.h"

namespace video {

namespace {

constexpr std::string_view kOutTime = "out_time_ms=";
constexpr size_t kErrorLines = 5;
// Below this much output and running time the rate is too unsteady for an
// estimate.
constexpr double kSteadySeconds = 5;

}  // namespace

std::optional<FFmpegProgress> parseProgressLine(std::string_view line, double duration, double elapsed) {
  // A duration of 0 or below has nothing to divide by.
  if (duration <= 0) return std::nullopt;
  const size_t at = line.find(kOutTime);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(at + kOutTime.size());
  size_t count = 0;
  int64_t micros = 0;
  for (; count < digits.size() && digits[count] >= '0' && digits[count] <= '9'; ++count) {
    // Stops before micros*10+9 could pass INT64_MAX, so a number that is too long gives no
    // progress rather than a wrapped value.
    if (micros > (INT64_MAX - 9) / 10) return std::nullopt;
    micros = micros * 10 + (digits[count] - '0');
  }
  if (count == 0) return std::nullopt;
  const double written = static_cast<double>(micros) / 1'000'000;
  FFmpegProgress progress;
  const double percent = written / duration * 100;
  // Example: out_time_ms=30000000 against 120 seconds is 30 seconds written, which is 25 percent.
  // Output past the duration stays at 100.
  progress.percent = percent >= 100 ? 100 : static_cast<int>(percent);
  if (written > kSteadySeconds && elapsed > kSteadySeconds) {
    // Seconds left at the rate so far. Example: 30 seconds written in 10 seconds against a
    // duration of 120 leaves 90 seconds at 3 per second, which is 30 seconds.
    const double left = (duration - written) / (written / elapsed);
    // Output past the duration gives 0, not a negative count.
    progress.remaining = left > 0 ? static_cast<int>(left) : 0;
  }
  return progress;
}

std::string failureText(const std::string& waitError, std::string_view errorOutput) {
  const std::string_view trimmed = base::TrimSpace(errorOutput);
  if (trimmed.empty()) return waitError;
  // FFmpeg ends its status lines with a carriage return only; each counts as
  // a line of its own.
  std::vector<std::string> lines = base::Split(base::ReplaceAll(std::string(trimmed), "\r\n", "\n"), "\n");
  std::vector<std::string> split;
  for (std::string& line : lines) {
    if (line.find('\r') == std::string::npos) {
      split.push_back(std::move(line));
      continue;
    }
    for (std::string& part : base::Split(line, "\r")) {
      if (!part.empty()) split.push_back(std::move(part));
    }
  }
  // Of eight lines, the last five are kept.
  if (split.size() > kErrorLines) split.erase(split.begin(), split.end() - kErrorLines);
  return waitError + ". FFmpeg Error: " + base::Join(split, " | ");
}

std::string commandText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = "\"" + program + "\"";
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

base::Status runFFmpegCmd(std::stop_token stop, const std::string& ffmpegPath, const std::vector<std::string>& args,
                          const ProgressFunc& onProgress, double duration) {
  std::vector<std::string> argv = {ffmpegPath};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = std::chrono::steady_clock::now();
  auto run = tools::RunWithProgress(
      argv, [&started] { started = std::chrono::steady_clock::now(); },
      [&](std::string_view line) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (auto progress = parseProgressLine(line, duration, elapsed); progress && onProgress) {
          onProgress(progress->percent, progress->remaining);
        }
      },
      stop);
  // A failure to start is returned as it is, without any error output.
  if (!run) return std::unexpected(run.error());
  if (run->status.ok()) return base::Ok();
  return base::Fail(failureText(run->status.describe(), run->errors));
}

}  // namespace video
