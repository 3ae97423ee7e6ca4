#include "platform/file_manager.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "platform/process.h"

namespace platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What xdg-open writes on its error stream is kept up to this size: enough for
// its complaint, bounded whatever it prints.
constexpr size_t kReasonLimit = 2048;
// How often the opener is looked at while it may still fail.
constexpr auto kOpenerCheckStep = 50ms;

enum class StreamRead { Data, Nothing, Ended };

// One read of the opener's error stream, waiting at most the given time;
// what fits under kReasonLimit is added to errors.
StreamRead readErrors(Process& opener, std::string& errors, std::chrono::milliseconds wait) {
  pollfd ready{opener.stderrFd(), POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (polled == 0 || (polled < 0 && errno == EINTR)) return StreamRead::Nothing;
  if (polled < 0) return StreamRead::Ended;
  char buf[1024];
  const auto got = opener.ReadStderr(buf, sizeof buf);
  if (!got || *got == 0) return StreamRead::Ended;
  errors.append(buf, std::min(*got, kReasonLimit - std::min(kReasonLimit, errors.size())));
  return StreamRead::Data;
}

// An opener that is still running, or whose error stream a file manager it
// started still holds, is left to them: the stream is read to its end (closed,
// it would end the writer with SIGPIPE) and the opener reaped once it ends.
void leaveRunning(std::shared_ptr<Process> opener, bool streamOpen) {
  std::thread([opener = std::move(opener), streamOpen]() mutable {
    std::string ignored;
    while (streamOpen) {
      streamOpen = readErrors(*opener, ignored, 1000ms) != StreamRead::Ended;
      ignored.clear();
      (void)opener->TryWait();
    }
    opener->Wait();
  }).detach();
}

// The error stream's lines, trimmed and joined on one line.
std::string oneLine(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : base::Split(text, "\n")) {
    const auto trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return base::Join(lines, "; ");
}

}  // namespace

bool HasDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!base::Getenv(name).empty()) return true;
  }
  return false;
}

base::Status OpenFolder(const std::string& folder) {
  if (!HasDesktopSession()) return base::Fail("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set");
  ProcessOptions options;
  options.argv = {"xdg-open", folder};
  options.stderrMode = StreamMode::Pipe;
  auto started = Process::Start(options);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Process> opener(std::move(*started));

  const auto deadline = Clock::now() + kOpenerGrace;
  std::string errors;
  bool streamOpen = true;
  std::optional<ExitStatus> ended;
  while (!(ended = opener->TryWait())) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    if (!streamOpen) {
      ended = opener->WaitFor(left);
      break;
    }
    streamOpen = readErrors(*opener, errors, std::min(left, kOpenerCheckStep)) != StreamRead::Ended;
  }
  if (!ended) {
    leaveRunning(std::move(opener), streamOpen);
    return {};
  }
  // What it wrote before it ended is waiting in the stream.
  StreamRead read = StreamRead::Data;
  while (streamOpen && read == StreamRead::Data) {
    read = readErrors(*opener, errors, 0ms);
    streamOpen = read != StreamRead::Ended;
  }
  if (streamOpen) leaveRunning(opener, true);
  if (ended->ok()) return {};
  const std::string reason = oneLine(errors);
  if (reason.empty()) return base::Failf("xdg-open: {}", ended->describe());
  return base::Failf("{} (xdg-open: {})", reason, ended->describe());
}

}  // namespace platform
