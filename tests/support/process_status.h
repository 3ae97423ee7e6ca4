#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace testsupport {

// The number on a line of /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB,
// "Threads" as a count); nothing when the process or the line is missing.
std::optional<int64_t> ProcessStatusField(int pid, std::string_view field);

// FFmpeg processes of any parent whose command line names the text (the
// captures of a service name its folder, a camera's probes its address).
std::vector<int> FFmpegRunsNaming(std::string_view text);

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in its quarantine: a process's
// resident size says nothing of what it holds.
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif

}  // namespace testsupport
