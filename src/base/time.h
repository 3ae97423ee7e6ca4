#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time. The default value (the clock's epoch) is the "zero time":
// no event of this system happens at that instant, and it is written in JSON
// as "0001-01-01T00:00:00Z".
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 with the fraction of seconds (trailing zeros dropped, no fraction
// when it is zero) and the local zone offset ("Z" when the local zone is UTC):
// "2025-03-01T10:04:05.123+07:00". The zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// The same in UTC ("2025-03-01T03:04:05.123Z").
std::string FormatRFC3339NanoUTC(Time t);
// Parses RFC 3339 (with or without fraction, "Z" or "+hh:mm"); the zero-time
// text gives the zero time.
Result<Time> ParseRFC3339(std::string_view text);

// Local calendar fields of a time (for folder names and log stamps).
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  long gmtOffsetSeconds;
};
LocalTime ToLocal(Time t);
// Local time from calendar fields (normalised like mktime).
Time FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace base
