#include "db/time_text.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace db {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offsetSeconds = 0;
};

// A cursor over the text that reads fixed-width numbers and literals.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Digits(int width, int& out) {
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }
  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool AnyOf(std::string_view chars) {
    if (pos_ >= text_.size() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // ".ddd" with one to nine digits; absent is fine, a point without digits is not.
  bool OptionalFraction(int64_t& nanos) {
    if (!Peek('.')) return true;
    ++pos_;
    int count = 0;
    int64_t value = 0;
    while (count < 9 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return false;
    for (int i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  }
  std::string_view Rest() const { return text_.substr(pos_); }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool ReadDate(Scanner& s, Fields& f) {
  return s.Digits(4, f.year) && s.Literal('-') && s.Digits(2, f.month) && s.Literal('-') && s.Digits(2, f.day);
}

bool ReadHoursMinutes(Scanner& s, Fields& f) { return s.Digits(2, f.hour) && s.Literal(':') && s.Digits(2, f.minute); }

bool ReadClock(Scanner& s, Fields& f) {
  return ReadHoursMinutes(s, f) && s.Literal(':') && s.Digits(2, f.second) && s.OptionalFraction(f.nanos);
}

// "+0700" (compact) or "+07:00".
bool ReadOffset(Scanner& s, Fields& f, bool withColon) {
  int sign = s.Peek('-') ? -1 : 1;
  if (!s.AnyOf("+-")) return false;
  int hours = 0, minutes = 0;
  if (!s.Digits(2, hours)) return false;
  if (withColon && !s.Literal(':')) return false;
  if (!s.Digits(2, minutes)) return false;
  f.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool ParseWrittenForm(std::string_view text, Fields& f) {
  Scanner s(text);
  if (!ReadDate(s, f) || !s.Literal(' ') || !ReadClock(s, f) || !s.Literal(' ') || !ReadOffset(s, f, false) ||
      !s.Literal(' ')) {
    return false;
  }
  std::string_view zone = s.Rest();
  return !zone.empty() && zone.find(' ') == std::string_view::npos;
}

bool ParseColumnForms(std::string_view text, Fields& f) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  {
    Fields g;
    Scanner s(text);
    if (ReadDate(s, g) && s.AnyOf(" T") && ReadClock(s, g)) {
      if (s.AtEnd() || (ReadOffset(s, g, true) && s.AtEnd())) {
        f = g;
        return true;
      }
    }
  }
  {
    Fields g;
    Scanner s(text);
    if (ReadDate(s, g) && s.AnyOf(" T") && ReadHoursMinutes(s, g) && s.AtEnd()) {
      f = g;
      return true;
    }
  }
  Fields g;
  Scanner s(text);
  if (ReadDate(s, g) && s.AtEnd()) {
    f = g;
    return true;
  }
  return false;
}

bool IsZeroTimeText(const Fields& f) {
  return f.year == 1 && f.month == 1 && f.day == 1 && f.hour == 0 && f.minute == 0 && f.second == 0 &&
         f.nanos == 0 && f.offsetSeconds == 0;
}

std::optional<base::Time> ToTime(const Fields& f) {
  if (IsZeroTimeText(f)) return base::Time{};
  using namespace std::chrono;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  int64_t seconds = sys_days{date}.time_since_epoch().count() * int64_t{86400} + f.hour * 3600 + f.minute * 60 +
                    f.second - f.offsetSeconds;
  // Beyond about 292 years from 1970 a nanosecond count no longer fits.
  constexpr int64_t kLimit = INT64_MAX / kNanosPerSecond - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return base::Time(nanoseconds(seconds * kNanosPerSecond + f.nanos));
}

}  // namespace

std::string FormatTimeText(base::Time t) {
  if (base::IsZero(t)) return "0001-01-01 00:00:00 +0000 UTC";
  int64_t count = t.time_since_epoch().count();
  int64_t seconds = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  std::time_t clock = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&clock, &local);

  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  text += fmt::format(" {}{:02}{:02} {}", sign, offset / 3600, (offset % 3600) / 60,
                      local.tm_zone != nullptr ? local.tm_zone : "UTC");
  return text;
}

std::optional<base::Time> ParseTimeText(std::string_view text) {
  Fields f;
  if (ParseWrittenForm(text, f) || ParseColumnForms(text, f)) return ToTime(f);
  return std::nullopt;
}

}  // namespace db
