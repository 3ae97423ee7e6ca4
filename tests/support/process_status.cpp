#include "support/process_status.h"

#include <charconv>
#include <fstream>
#include <string>

#include "base/strings.h"

namespace testsupport {

std::optional<int64_t> ProcessStatusField(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    const std::string_view number = base::TrimSpace(std::string_view(line).substr(field.size() + 1));
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace testsupport
