#include "support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

bool ProcessEnded(int pid) {
  // A process collected between the open and the read fails the read
  // (ESRCH), which the standard streams would throw: read it plainly.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view stat(buffer, static_cast<size_t>(n));
  // The state follows the command's closing parenthesis.
  const size_t paren = stat.rfind(')');
  return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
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
