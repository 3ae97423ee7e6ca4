#pragma once

// The CPU time of another process, for benchmarks that run the code they
// measure in a process of its own.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// User and system CPU time the process has used, with its ended threads.
inline std::chrono::microseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::chrono::microseconds(static_cast<long long>(static_cast<double>(utime + stime) * tick));
}

}  // namespace bench
