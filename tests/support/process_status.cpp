/*
 * Reads facts about processes from /proc: the number on one line of a process's status file, and
 * the ids of processes named ffmpeg whose command line contains some text. A process that is gone
 * yields nothing or is passed over.
 */
#include "support/process_status.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "platform/process.h"

namespace testsupport {

std::optional<int64_t> ProcessStatusField(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon check keeps a short name from matching a longer one: field "Vm" skips the line
    // "VmRSS:", whose next character is 'R'.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    const std::string_view number = base::TrimSpace(std::string_view(line).substr(field.size() + 1));
    int64_t value = 0;
    // from_chars stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::vector<int> FFmpegRunsNaming(std::string_view text) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto comm = platform::ReadSmallFile("/proc/" + pid + "/comm");
    const auto cmdline = platform::ReadSmallFile("/proc/" + pid + "/cmdline");
    if (comm && cmdline && base::TrimSpace(*comm) == "ffmpeg" && base::Contains(*cmdline, text)) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

}  // namespace testsupport
