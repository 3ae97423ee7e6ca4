#include "base/time.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

namespace {

using namespace std::chrono;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the instant that the
// zero-time text stands for.
constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

struct SplitTime {
  int64_t seconds;  // floor of the time in seconds since the epoch
  int64_t nanos;    // 0..999999999
};

SplitTime splitTime(Time t) {
  const auto secs = floor<seconds>(t);
  return {secs.time_since_epoch().count(), (t - secs).count()};
}

// ".123" for 123000000 ns; "" for 0 (trailing zeros dropped).
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string zoneSuffix(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::tm localTm(int64_t seconds) {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads RFC 3339 text the way a time layout parser does, element by element,
// so that a failure names the element that did not fit.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    long offset = 0;
    if (!fixedNumber(4, year, "2006") || !literal('-') || !fixedNumber(2, month, "01") || !literal('-') ||
        !fixedNumber(2, day, "02") || !literal('T') || !hourNumber(hour) || !literal(':') ||
        !fixedNumber(2, minute, "04") || !literal(':') || !fixedNumber(2, second, "05") || !fractionDigits(nanos) ||
        !zone(offset)) {
      return std::unexpected(*error_);
    }
    if (!rest_.empty()) return failMessage(": extra text: " + Quote(rest_));
    if (month < 1 || month > 12) return failMessage(": month out of range");
    if (day < 1 || day > daysInMonth(year, month)) return failMessage(": day out of range");
    if (hour > 23) return failMessage(": hour out of range");
    if (minute > 59) return failMessage(": minute out of range");
    if (second > 59) return failMessage(": second out of range");

    const auto date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}};
    const int64_t unixSeconds = static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 +
                                hour * 3600 + minute * 60 + second - offset;
    if (unixSeconds == kZeroTimeUnixSeconds && nanos == 0) return Time{};
    // A nanosecond count reaches from 1677 to 2262; nothing this system keeps
    // lies outside that span.
    constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
    if (unixSeconds < -kLimit || unixSeconds > kLimit) return failMessage(": year out of range");
    return Time{nanoseconds{unixSeconds * 1000000000 + nanos}};
  }

 private:
  bool fail(std::string_view layoutElem) {
    error_ = Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text_), Quote(kLayout),
                               Quote(rest_), Quote(layoutElem)));
    return false;
  }

  std::unexpected<Error> failMessage(std::string_view message) {
    return std::unexpected(Error(fmt::format("parsing time {}{}", Quote(text_), message)));
  }

  bool fixedNumber(size_t digits, int& value, std::string_view layoutElem) {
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
    if (rest_.size() > 1 && isDigit(rest_[1])) value = value * 10 + (rest_[1] - '0'), used = 2;
    rest_.remove_prefix(used);
    return true;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return fail(std::string_view(&c, 1));
    rest_.remove_prefix(1);
    return true;
  }

  // Optional "." or "," and digits; digits past the ninth are dropped.
  bool fractionDigits(int64_t& nanos) {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_[1])) return true;
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest_.size() && isDigit(rest_[i])) {
      nanos += (rest_[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest_.remove_prefix(i);
    return true;
  }

  bool zone(long& offset) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return true;
    }
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_[1]) || !isDigit(rest_[2]) ||
        rest_[3] != ':' || !isDigit(rest_[4]) || !isDigit(rest_[5])) {
      return fail("Z07:00");
    }
    const int hours = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    const int minutes = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hours > 23 || minutes > 59) {
      error_ = Error(fmt::format("parsing time {}: time zone offset out of range", Quote(text_)));
      return false;
    }
    offset = (hours * 3600L + minutes * 60L) * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  std::optional<Error> error_;
};

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  if (IsZero(t)) return std::string(kZeroTimeText);
  const SplitTime split = splitTime(t);
  const std::tm tm = localTm(split.seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(split.nanos), zoneSuffix(tm.tm_gmtoff));
}

std::string FormatRFC3339NanoUTC(Time t) {
  if (IsZero(t)) return std::string(kZeroTimeText);
  const SplitTime split = splitTime(t);
  const sys_seconds secs{seconds{split.seconds}};
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss clock{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction(split.nanos));
}

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Reader(text).Read(); }

LocalTime ToLocal(Time t) {
  const SplitTime split = splitTime(t);
  const std::tm tm = localTm(split.seconds);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(split.nanos / 1000000),
                   tm.tm_gmtoff};
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t tt = mktime(&tm);
  return Time{seconds{static_cast<int64_t>(tt)}};
}

}  // namespace base
