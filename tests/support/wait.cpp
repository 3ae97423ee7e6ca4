/*
 * Polling helpers that wait for a condition or for a count to settle, plus process and
 * standard-error checks built on /proc.
 */
#include "support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/process_tree.h"

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so one that already holds returns true at once,
  // even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

size_t SettledCount(const std::function<size_t()>& count, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds timeout) {
  size_t seen = count();
  auto quietSince = std::chrono::steady_clock::now();
  // Each poll that sees a new count starts the quiet period again. The result of Eventually is
  // ignored, so on timeout the last count seen is returned. Example: counts 3, 5, 5, 5 at 20 ms
  // steps with a 40 ms quiet period give 5, 40 ms after the change.
  Eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (const size_t current = count(); current != seen) {
          seen = current;
          quietSince = now;
        }
        return now - quietSince >= quiet;
      },
      timeout);
  return seen;
}

bool ProcessEnded(int pid) {
  const std::optional<ProcessEntry> process = ReadProcessEntry(pid);
  // No entry means the process is gone. A zombie has ended but has not been collected yet.
  return !process || process->zombie();
}

std::vector<int> ChildProcesses(const std::string& name) {
  std::vector<int> children;
  const int self = ::getpid();
  for (const ProcessEntry& process : DescendantsOf(self)) {
    // Only direct children count. Deeper descendants fail the parent check, and so do zombies.
    if (process.parent == self && process.command == name && !process.zombie()) children.push_back(process.pid);
  }
  return children;
}

bool StderrHas(std::string_view text) {
  // The capture points descriptor 2 at a file; opening it anew reads it from
  // the start while the writes go on.
  const int fd = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string written;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return written.find(text) != std::string::npos;
}

}  // namespace testsupport
