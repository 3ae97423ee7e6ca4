#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace testsupport {

// The number on a line of /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB,
// "Threads" as a count); nothing when the process or the line is missing.
std::optional<int64_t> ProcessStatusField(int pid, std::string_view field);

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in its quarantine: a process's
// resident size says nothing of what it holds.
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif

}  // namespace testsupport
