/*
 * Keeps an instant as whole seconds since the Unix epoch plus a nanosecond part in 0 to 999999999,
 * with a zone tag; floorDiv keeps that split right for negative values in construction, arithmetic
 * and calendar splits. Zone offsets come from the tag, and for the local zone from the C library
 * through localTm at each instant. Formatting shifts the Unix seconds by the offset and splits
 * them into a day number and a second of the day. Parsing runs RFC3339Reader, whose helpers
 * consume rest_ one element at a time and leave the first failure in error_ for Read to return.
 */
#include "base/time.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>

#include <fmt/format.h>

namespace base {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The layout quoted in parse errors; fail names the element of it, such as "01" for the month,
// that the text did not fit.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Floor division, so that times before the epoch split into a whole second
// and a positive fraction.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

std::tm localTm(int64_t unixSeconds) {
  // The C library makes the zone's names (tm_zone) on its first conversion,
  // under a lock of its own that the thread checker cannot see; made once
  // here, they reach every thread through the static's guard.
  static const bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  const std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // localtime_r fills tm_gmtoff and tm_zone, which ZoneOffset, ZoneName and AtOffset read.
  localtime_r(&tt, &tm);
  return tm;
}

// ".123" for 123000000 ns; "" for 0 (trailing zeros dropped).
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros: 5000000 gives "005000000" and so ".005"; the
  // loop below ends because nanos is nonzero, so a nonzero digit remains.
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// "+07:00"; minutes of the offset only, its seconds are not shown.
std::string offsetText(int offsetSeconds, std::string_view separator) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The offset becomes a positive count of whole minutes split into hours and minutes: -25200
  // gives 420 minutes and "-07:00" with ":" as separator.
  const int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02d}{}{:02d}", sign, minutes / 60, separator, minutes % 60);
}

// A time text quoted for parse errors: '"' and '\' escaped, every byte of a
// control character or of a non-ASCII one written as \x escape.
std::string quoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < 0x20) {
      out += fmt::format("\\x{:02x}", b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not. month must already lie in 1 to 12, which
  // Read checks before calling this.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t unixSecondsOf(int year, int month, int day, int hour, int minute, int second) {
  const auto date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // sys_days counts days from 1970-01-01, negative before it; 1970-01-02 01:00:00 gives 86400 +
  // 3600 = 90000.
  return static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

// Reads RFC 3339 text the way a time layout parser does, element by element,
// so that a failure names the element that did not fit; a value out of range
// fails as soon as it is read, the day of the month once the text is read.
class RFC3339Reader {
 public:
  RFC3339Reader(std::string_view text, bool strict) : text_(text), rest_(text), strict_(strict) {}

  Result<Time> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    std::optional<int> offset;
    // The chain stops at the first helper that fails; each one sets error_ before returning false,
    // so error_ holds that first failure. Month, hour, minute and second are range-checked right
    // after being read.
    if (!fixedNumber(4, year, "2006") || !literal('-') || !fixedNumber(2, month, "01") ||
        !inRange(month, 1, 12, "month") || !literal('-') || !fixedNumber(2, day, "02") || !literal('T') ||
        !hourNumber(hour) || !inRange(hour, 0, 23, "hour") || !literal(':') || !fixedNumber(2, minute, "04") ||
        !inRange(minute, 0, 59, "minute") || !literal(':') || !fixedNumber(2, second, "05") ||
        !inRange(second, 0, 59, "second") || !fractionDigits(nanos) || !zone(offset)) {
      return std::unexpected(*error_);
    }
    if (!rest_.empty()) return failMessage(": extra text: " + quoteTimeText(rest_));
    // The day is checked only once the text is read, because its limit needs both the year and the
    // month.
    if (day < 1 || day > daysInMonth(year, month)) return failMessage(": day out of range");
    if (strict_ && !strictForm()) return std::unexpected(*error_);

    // The text gives wall-clock fields at its offset, so the offset is taken off to reach UTC:
    // 10:04:05+07:00 becomes 03:04:05Z.
    const int64_t unixSeconds = unixSecondsOf(year, month, day, hour, minute, second) - offset.value_or(0);
    const Time utc = Time::FromUnix(unixSeconds, nanos).UTC();
    // Through AtOffset, an offset equal to the local zone's at this instant yields a local time
    // rather than a fixed zone.
    return offset ? utc.AtOffset(*offset) : utc;
  }

 private:
  bool fail(std::string_view layoutElem) {
    // rest_ is only consumed on success, so here it still starts at the element that failed.
    error_ = Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoteTimeText(text_),
                               quoteTimeText(kLayout), quoteTimeText(rest_), quoteTimeText(layoutElem)));
    return false;
  }

  std::unexpected<Error> failMessage(std::string_view message) {
    return std::unexpected(Error(fmt::format("parsing time {}{}", quoteTimeText(text_), message)));
  }

  // What the element reader lets through but RFC 3339 does not: a
  // one-digit hour, a comma before the fraction, an offset of 24 hours or
  // 60 minutes.
  bool strictForm() {
    auto cannotParse = [this](std::string_view value, std::string_view layoutElem) {
      error_ = Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoteTimeText(text_),
                                 quoteTimeText(kLayout), quoteTimeText(value), quoteTimeText(layoutElem)));
      return false;
    };
    auto outOfRange = [this](std::string_view what) {
      error_ = Error(fmt::format("parsing time {}: timezone {} out of range", quoteTimeText(text_), what));
      return false;
    };
    auto twoDigits = [this](size_t at) { return (text_[at] - '0') * 10 + (text_[at + 1] - '0'); };
    // Read has matched the whole text before this runs, so positions are fixed: the hour starts at
    // index 11, and with a two-digit hour the fraction separator, if any, sits at index 19.
    if (hourDigits_ == 1) return cannotParse(text_.substr(11, 1), "15");
    if (text_[19] == ',') return cannotParse(",", ".");
    // Without "Z" the text ends in "+hh:mm", so the offset hours start five from the end and its
    // minutes two from the end.
    if (text_.back() != 'Z') {
      if (twoDigits(text_.size() - 5) >= 24) return outOfRange("hour");
      if (twoDigits(text_.size() - 2) >= 60) return outOfRange("minute");
    }
    return true;
  }

  bool inRange(int value, int min, int max, std::string_view what) {
    if (value >= min && value <= max) return true;
    error_ = Error(fmt::format("parsing time {}: {} out of range", quoteTimeText(text_), what));
    return false;
  }

  bool fixedNumber(size_t digits, int& value, std::string_view layoutElem) {
    // Exactly `digits` digits are required; a shorter or non-digit run fails with rest_ unmoved.
    if (rest_.size() < digits) return fail(layoutElem);
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(rest_[i])) return fail(layoutElem);
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    return true;
  }

  // The hour may have one digit or two.
  bool hourNumber(int& value) {
    if (rest_.empty() || !isDigit(rest_[0])) return fail("15");
    value = rest_[0] - '0';
    size_t used = 1;
    // A second digit is taken when there is one; hourDigits_ records the count for strictForm.
    if (rest_.size() > 1 && isDigit(rest_[1])) value = value * 10 + (rest_[1] - '0'), used = 2;
    rest_.remove_prefix(used);
    hourDigits_ = used;
    return true;
  }

  bool literal(char c) {
    // The expected character becomes the layout element named in the error.
    if (rest_.empty() || rest_[0] != c) return fail(std::string_view(&c, 1));
    rest_.remove_prefix(1);
    return true;
  }

  // Optional "." or "," and digits; digits past the ninth are dropped.
  bool fractionDigits(int64_t& nanos) {
    // A separator not followed by a digit is left unread, so zone() fails on it.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_[1])) return true;
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest_.size() && isDigit(rest_[i])) {
      // Each digit adds at the next lower power of ten: ".5" gives 500000000. After the ninth
      // digit scale is 0, so further digits add nothing.
      nanos += (rest_[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest_.remove_prefix(i);
    return true;
  }

  // "Z" leaves offset empty (UTC).
  bool zone(std::optional<int>& offset) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return true;
    }
    // The only offset form read is exactly six characters: a sign, two digits, a colon, two
    // digits.
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_[1]) || !isDigit(rest_[2]) ||
        rest_[3] != ':' || !isDigit(rest_[4]) || !isDigit(rest_[5])) {
      return fail("Z07:00");
    }
    const int hours = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    const int minutes = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    // An offset of 24 hours or 60 minutes is let through here, as some
    // writers use them; the strict form refuses it later.
    if (hours > 24 || minutes > 60) {
      error_ = Error(fmt::format("parsing time {}: time zone offset {} out of range", quoteTimeText(text_),
                                 minutes > 60 ? "minute" : "hour"));
      return false;
    }
    // The sign applies to the whole offset: "-07:30" gives -(25200 + 1800) = -27000.
    offset = (hours * 3600 + minutes * 60) * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  bool strict_;
  // Stays 2 unless hourNumber read a one-digit hour.
  size_t hourDigits_ = 2;
  std::optional<Error> error_;
};

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // floorDiv carries any nanos into the seconds and leaves a rest in 0 to 999999999: FromUnix(5,
  // -1) gives 4 seconds and 999999999 ns.
  t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::max() {
  // Far enough from the end of the count that adding any span stays defined.
  return FromUnix(std::numeric_limits<int64_t>::max() / 2, kNanosPerSecond - 1);
}

void Time::addNanoseconds(int64_t nanos) {
  seconds_ += floorDiv(nanos, kNanosPerSecond);
  // The carried rest and nanos_ are each below one second, so their sum is below two and one carry
  // suffices: 900000000 plus 200000000 gives 1100000000, so one more second and 100000000.
  int64_t rest = nanos_ + (nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  if (rest >= kNanosPerSecond) {
    rest -= kNanosPerSecond;
    ++seconds_;
  }
  nanos_ = static_cast<int32_t>(rest);
}

namespace {

nanoseconds heldSpan(int64_t seconds, int64_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits keep a second of margin so that seconds times 1e9 plus a nanosecond part between
  // -999999999 and 999999999 cannot overflow; beyond them the count is clamped.
  if (seconds > kMax / kNanosPerSecond - 1) return nanoseconds(kMax);
  if (seconds < kMin / kNanosPerSecond + 1) return nanoseconds(kMin);
  return nanoseconds(seconds * kNanosPerSecond + nanos);
}

}  // namespace

nanoseconds Time::time_since_epoch() const { return heldSpan(seconds_, nanos_); }

nanoseconds operator-(const Time& a, const Time& b) {
  // The nanosecond difference lies between -999999999 and 999999999 and needs no carry, since
  // heldSpan adds it to the scaled seconds.
  return heldSpan(a.seconds_ - b.seconds_, int64_t{a.nanos_} - b.nanos_);
}

Time Time::UTC() const {
  Time t = *this;
  t.zone_ = Zone::kUTC;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::AtOffset(int offsetSeconds) const {
  Time t = *this;
  // An offset equal to the local zone's at this instant gives the local zone, so ZoneName shows
  // the local abbreviation.
  if (localTm(seconds_).tm_gmtoff == offsetSeconds) {
    t.zone_ = Zone::kLocal;
  } else {
    t.zone_ = Zone::kFixed;
    t.fixedOffset_ = offsetSeconds;
  }
  return t;
}

int Time::ZoneOffset() const {
  switch (zone_) {
    case Zone::kUTC: return 0;
    case Zone::kFixed: return fixedOffset_;
    case Zone::kLocal: break;
  }
  // The local offset is looked up for this very instant, so a summer-time change shows per
  // instant.
  return static_cast<int>(localTm(seconds_).tm_gmtoff);
}

std::string Time::ZoneName() const {
  switch (zone_) {
    case Zone::kUTC: return "UTC";
    case Zone::kFixed: return offsetText(fixedOffset_, "");
    case Zone::kLocal: break;
  }
  const std::tm tm = localTm(seconds_);
  // When the C library gives no abbreviation, the offset is shown without separator, as "+0700".
  return tm.tm_zone != nullptr ? tm.tm_zone : offsetText(static_cast<int>(tm.tm_gmtoff), "");
}

void PrintTo(const Time& t, std::ostream* out) { *out << FormatRFC3339NanoUTC(t); }

Time Now() {
  timespec now{};
  // Wall-clock time from CLOCK_REALTIME; tv_nsec is already below one second.
  clock_gettime(CLOCK_REALTIME, &now);
  return Time::FromUnix(now.tv_sec, now.tv_nsec);
}

ZonedFields FieldsOf(Time t) {
  ZonedFields f{};
  f.offsetSeconds = t.ZoneOffset();
  f.zone = t.ZoneName();
  // Shifting by the offset makes the day split give wall-clock fields; floorDiv keeps the second
  // of the day in 0 to 86399 before the epoch: -1 gives day -1 and second 86399,
  // 1969-12-31T23:59:59.
  const int64_t shifted = t.UnixSeconds() + f.offsetSeconds;
  const int64_t dayNumber = floorDiv(shifted, 86400);
  const year_month_day date{sys_days{days{dayNumber}}};
  const int64_t secondOfDay = shifted - dayNumber * 86400;
  f.year = static_cast<int>(date.year());
  f.month = static_cast<int>(static_cast<unsigned>(date.month()));
  f.day = static_cast<int>(static_cast<unsigned>(date.day()));
  f.hour = static_cast<int>(secondOfDay / 3600);
  f.minute = static_cast<int>(secondOfDay / 60 % 60);
  f.second = static_cast<int>(secondOfDay % 60);
  f.nanosecond = t.Nanosecond();
  return f;
}

std::string FormatRFC3339Nano(Time t) {
  std::string text;
  AppendRFC3339Nano(text, t);
  return text;
}

void AppendRFC3339Nano(std::string& out, Time t) {
  const int offset = t.ZoneOffset();
  const int64_t shifted = t.UnixSeconds() + offset;
  const int64_t dayNumber = floorDiv(shifted, 86400);
  const year_month_day date{sys_days{days{dayNumber}}};
  const int year = static_cast<int>(date.year());
  // The fixed-width writer below only fits four-digit years; other years go through fmt.
  if (year < 0 || year > 9999) {
    const ZonedFields f = FieldsOf(t);
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", f.year, f.month, f.day,
                   f.hour, f.minute, f.second, fraction(f.nanosecond), offset == 0 ? "Z" : offsetText(offset, ":"));
    return;
  }
  // Written digit by digit: times fill every record the service sends.
  char text[40];
  char* at = text;
  auto digits = [&at](int64_t value, int width) {
    // Fills width places from the right, so smaller values get leading zeros: 7 with width 2 gives
    // "07".
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    at += width;
  };
  const int64_t secondOfDay = shifted - dayNumber * 86400;
  digits(year, 4);
  *at++ = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  digits(secondOfDay / 3600, 2);
  *at++ = ':';
  digits(secondOfDay / 60 % 60, 2);
  *at++ = ':';
  digits(secondOfDay % 60, 2);
  if (const int64_t nanos = t.Nanosecond(); nanos != 0) {
    *at++ = '.';
    // Nine digits, then trailing zeros dropped; nanos is nonzero, so the trimming stops inside the
    // fraction: 123000000 gives ".123".
    digits(nanos, 9);
    while (at[-1] == '0') --at;
  }
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    // As in offsetText, seconds of the offset are dropped.
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    *at++ = offset < 0 ? '-' : '+';
    digits(minutes / 60, 2);
    *at++ = ':';
    digits(minutes % 60, 2);
  }
  out.append(text, at);
}

std::string FormatRFC3339NanoUTC(Time t) { return FormatRFC3339Nano(t.UTC()); }

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Reader(text, false).Read(); }

Result<Time> ParseRFC3339Strict(std::string_view text) { return RFC3339Reader(text, true).Read(); }

LocalTime ToLocal(Time t) {
  const ZonedFields f = FieldsOf(t.Local());
  // Milliseconds truncate: 999999999 ns gives 999.
  return LocalTime{f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond / 1000000, f.offsetSeconds};
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether summer time applies; fields out of range are normalised, so
  // month 13 becomes January of the next year.
  tm.tm_isdst = -1;
  return Time::FromUnix(mktime(&tm));
}

}  // namespace base
