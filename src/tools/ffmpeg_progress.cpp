/*
 * Starts a program with both output streams piped, collects standard error on a second thread and
 * hands standard output to the caller line by line. A poll on standard output notices silence:
 * after kSilenceLimit the program is killed and the run marked stalled, as a stop request also
 * kills it. Reading ends when standard output closes; the exit status is then awaited and the
 * error reader joined before the run is returned. progressPercent turns one progress line into a
 * percentage.
 */
#include "tools/ffmpeg_progress.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <thread>

namespace tools {

namespace {

constexpr std::string_view kOutTimePrefix = "out_time_ms=";

// Keeps only the newest kKeptErrorBytes of text by dropping the oldest bytes once the limit is
// passed.
void keepTail(std::string& kept, const char* data, size_t size) {
  kept.append(data, size);
  if (kept.size() > kKeptErrorBytes) kept.erase(0, kept.size() - kKeptErrorBytes);
}

}  // namespace

base::Result<ProgressRun> RunWithProgress(const std::vector<std::string>& argv, const std::function<void()>& onStarted,
                                          const std::function<void(std::string_view line)>& onLine,
                                          std::stop_token stop) {
  platform::ProcessOptions options;
  options.argv = argv;
  options.stdoutMode = platform::StreamMode::Pipe;
  options.stderrMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) return std::unexpected(started.error());
  platform::Process& process = **started;
  std::stop_callback killOnStop(stop, [&process] { process.Kill(); });
  if (onStarted) onStarted();

  ProgressRun run;
  // Writes only run.errors; the join before returning makes that text complete when the caller
  // reads it.
  std::thread errorReader([&process, &run] {
    char buf[4096];
    for (;;) {
      auto n = process.ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) return;
      keepTail(run.errors, buf, *n);
    }
  });

  std::string pending;
  char buf[4096];
  const int silenceMs = static_cast<int>(std::chrono::milliseconds(kSilenceLimit).count());
  for (;;) {
    struct pollfd fd = {process.stdoutFd(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, silenceMs);
    // The first silence kills the program, and the loop goes on until its closed output reads as
    // zero bytes.
    if (ready == 0 && !run.stalled) {
      run.stalled = true;
      process.Kill();
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    auto n = process.ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    // An unfinished line stays in pending until a later read brings its newline.
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string_view line(pending.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (onLine) onLine(line);
      pending.erase(0, end + 1);
    }
    // A line never grows this long; what does is not progress.
    if (pending.size() > kKeptErrorBytes) pending.clear();
  }
  // A last line without a newline is still delivered.
  if (!pending.empty() && onLine) onLine(pending);
  run.status = process.Wait();
  errorReader.join();
  return run;
}

std::optional<int> progressPercent(std::string_view line, double durationSeconds) {
  if (!line.starts_with(kOutTimePrefix) || durationSeconds <= 0) return std::nullopt;
  line.remove_prefix(kOutTimePrefix.size());
  int64_t micros = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), micros);
  // Trailing text such as "N/A" is rejected rather than read as a partial number.
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  // The value counts microseconds: 30000000 against 120 seconds is 30 / 120 * 100 = 25.
  const double percent = static_cast<double>(micros) / 1'000'000 / durationSeconds * 100;
  if (percent >= 100) return 100;
  return percent < 0 ? 0 : static_cast<int>(percent);
}

}  // namespace tools
