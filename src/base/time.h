#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time to the nanosecond, and the zone its texts are shown in:
// UTC, the local zone, or a fixed offset from UTC (the one a parsed text
// named). Any year from 0 to 9999 is held.
//
// The default value is the zero time, 0001-01-01T00:00:00Z: no event of this
// system happens at that instant. Comparisons look at the instant alone,
// never at the zone.
class Time {
 public:
  constexpr Time() = default;

  // The instant that lies the given span after the Unix epoch, in the local
  // zone.
  template <class Rep, class Period>
  explicit Time(std::chrono::duration<Rep, Period> sinceUnixEpoch) : seconds_(0), zone_(Zone::kLocal) {
    *this += sinceUnixEpoch;
  }

  // seconds and nanos (any value, carried into the seconds) after the Unix
  // epoch, in the local zone.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  // Later than any time the system makes; arithmetic with it stays defined.
  static Time max();

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanosecond() const { return nanos_; }
  // Nanoseconds since the Unix epoch; times more than 292 years away give
  // the smallest or largest count.
  std::chrono::nanoseconds time_since_epoch() const;

  // The same instant shown in UTC, in the local zone.
  Time UTC() const;
  Time Local() const;
  // The same instant shown at the given offset from UTC: in the local zone
  // when that is its offset at this instant, else in a fixed zone.
  Time AtOffset(int offsetSeconds) const;
  // Seconds east of UTC of the time's zone at this instant.
  int ZoneOffset() const;
  // The abbreviation of the time's zone at this instant: "UTC", the local
  // zone's ("+07", "CET"), or the offset ("+0700") for a fixed zone.
  std::string ZoneName() const;

  template <class Rep, class Period>
  Time& operator+=(std::chrono::duration<Rep, Period> d) {
    addNanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return *this;
  }
  template <class Rep, class Period>
  Time& operator-=(std::chrono::duration<Rep, Period> d) {
    addNanoseconds(-std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return *this;
  }
  template <class Rep, class Period>
  friend Time operator+(Time t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <class Rep, class Period>
  friend Time operator-(Time t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }
  // The span from b to a; spans beyond 292 years give the smallest or
  // largest count.
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b);

  friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto order = a.seconds_ <=> b.seconds_; order != 0) return order;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };
  static constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

  void addNanoseconds(int64_t nanos);

  int64_t seconds_ = kZeroTimeUnixSeconds;  // since the Unix epoch
  int32_t nanos_ = 0;                       // 0 to 999999999
  int32_t fixedOffset_ = 0;                 // seconds east of UTC, for kFixed
  Zone zone_ = Zone::kUTC;
};

// For test failure messages: the RFC 3339 text in UTC.
void PrintTo(const Time& t, std::ostream* out);

// The current time, in the local zone.
Time Now();
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 in the time's own zone, with the fraction of seconds (trailing
// zeros dropped, no fraction when it is zero) and the offset ("Z" for an
// offset of zero): "2025-03-01T10:04:05.123+07:00". The zero time gives
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// The same text, appended to out.
void AppendRFC3339Nano(std::string& out, Time t);
// The same in UTC ("2025-03-01T03:04:05.123Z").
std::string FormatRFC3339NanoUTC(Time t);
// Parses RFC 3339 (with or without fraction, "Z" or "+hh:mm"). "Z" gives a
// time in UTC, an offset a time shown at that offset (AtOffset). Years 0000
// to 9999 are read.
Result<Time> ParseRFC3339(std::string_view text);
// The same, refusing what RFC 3339 itself does not allow: a one-digit hour,
// a comma before the fraction, a zone offset of 24 hours or 60 minutes. JSON
// times are read this way.
Result<Time> ParseRFC3339Strict(std::string_view text);

// Calendar fields of a time in its own zone, with the zone's offset and
// abbreviation.
struct ZonedFields {
  int year, month, day, hour, minute, second;
  int32_t nanosecond;
  int offsetSeconds;
  std::string zone;
};
ZonedFields FieldsOf(Time t);

// Local calendar fields of a time (for folder names and log stamps).
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  long gmtOffsetSeconds;
};
LocalTime ToLocal(Time t);
// Local time from calendar fields (normalised like mktime).
Time FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace base
