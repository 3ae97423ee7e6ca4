#include "support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"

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

size_t SettledCount(const std::function<size_t()>& count, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds timeout) {
  size_t seen = count();
  auto quietSince = std::chrono::steady_clock::now();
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

std::vector<int> ChildProcesses(const std::string& name) {
  std::vector<int> children;
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = platform::ReadSmallFile("/proc/" + pid + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ..."
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (comm == name && ppid == parent && state != "Z") children.push_back(std::stoi(pid));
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
