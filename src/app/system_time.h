#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace app {

// The state of the local clock against the time the maker's web server
// states in the Date header of its replies.
inline constexpr std::string_view kSystemTimeUnknown = "unknown";  // no successful check yet, or the last failed
inline constexpr std::string_view kSystemTimeHealthy = "healthy";  // within 240 seconds
inline constexpr std::string_view kSystemTimeSkewed = "skewed";    // beyond; stays so until a check succeeds

struct SystemTimeSnapshot {
  std::string status{kSystemTimeUnknown};
  std::chrono::nanoseconds offset{0};  // server time minus local time: positive when our clock is behind
  base::Time localTime;                // the local time at the middle of the request
  base::Time serverTime;
  base::Time lastChecked;  // when the server's reply arrived
  std::string lastError;   // of the last failed check; empty after a successful one
};

// The background check: at once, then every 5 minutes, for the life of the
// process. Started once by the start routine.
void StartSystemTimeCheck();

// Runs a check unless one is running; never waits for a running one.
void CheckSystemTime();
// A check that finished less than 3 seconds ago, else runs one (or waits for
// the running one) and returns the resulting snapshot.
SystemTimeSnapshot EnsureSystemTime();
// The same without looking at the recent result: always a check of its own,
// or the one running now.
SystemTimeSnapshot RunSystemTimeCheck();
SystemTimeSnapshot GetSystemTimeSnapshot();

// The parameters of the translated SYSTEM_TIME_ERROR message: "diff" (the
// offset in whole minutes), "localTime", "timezone", "serverTime".
std::map<std::string, std::string> SystemTimeErrorParams(const SystemTimeSnapshot& snapshot);

// The verdict of one reply: the request left at start, its headers came at
// end, with this Date header ("" when absent). A failure carries the text
// that becomes the snapshot's last error.
base::Result<SystemTimeSnapshot> JudgeServerTime(base::Time start, base::Time end, std::string_view dateHeader);

}  // namespace app
