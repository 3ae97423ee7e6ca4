/*
 * Formats times as the text stored in DATETIME columns and parses that text back, along with the
 * other forms the columns can hold. Parsing fills a Fields record through a Scanner that reads
 * fixed-width digits and single characters from left to right. ParseTimeText tries the written
 * form first and then the column forms, each attempt on a fresh Scanner. ToTime then checks the
 * ranges and turns the fields into an instant.
 */
#include "db/time_text.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace db {
namespace {

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool offset = false;  // the text gave one
  int offsetSeconds = 0;
  // A view into the parsed text, valid only while that text lives.
  std::string_view zone;  // the zone name of the written form
};

// A cursor over the text that reads fixed-width numbers and literals.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Digits(int width, int& out) {
    // pos_ never passes the text's end, so the subtraction cannot wrap. Any failure leaves pos_
    // where it was. For example, "12" read at position 1 with width 2 has one character left and
    // fails.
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
    // At most nine digits are read. ".25" gives 25, which is scaled up to 250000000 ns. A tenth
    // digit stays unread, so a later AtEnd or Literal check fails on it.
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
  // The sign is peeked before AnyOf consumes it. "-0530" gives -(5*3600 + 30*60) = -19800 seconds.
  int sign = s.Peek('-') ? -1 : 1;
  if (!s.AnyOf("+-")) return false;
  int hours = 0, minutes = 0;
  if (!s.Digits(2, hours)) return false;
  if (withColon && !s.Literal(':')) return false;
  if (!s.Digits(2, minutes)) return false;
  f.offset = true;
  f.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool ParseWrittenForm(std::string_view text, Fields& f) {
  Scanner s(text);
  // Matches only the form FormatTimeText writes: date, time, compact offset, then a zone name that
  // must be non-empty and contain no space.
  if (!ReadDate(s, f) || !s.Literal(' ') || !ReadClock(s, f) || !s.Literal(' ') || !ReadOffset(s, f, false) ||
      !s.Literal(' ')) {
    return false;
  }
  f.zone = s.Rest();
  return !f.zone.empty() && f.zone.find(' ') == std::string_view::npos;
}

bool ParseColumnForms(std::string_view text, Fields& f) {
  // Without the trailing "Z", "2025-03-01T10:20:30Z" reads as having no offset and is therefore
  // taken as UTC.
  if (text.ends_with('Z')) text.remove_suffix(1);
  {
    // Each attempt uses its own Fields and Scanner, so a partial match leaves no values behind for
    // the next attempt, and f is written only on success.
    Fields g;
    Scanner s(text);
    if (ReadDate(s, g) && s.AnyOf(" T") && ReadClock(s, g)) {
      // Unlike the written form, the offset here must have a colon, as in "+07:00".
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

// A text without an offset, or with the offset 0 and the zone UTC, gives a
// time in UTC; any other offset a time shown at that offset.
std::optional<base::Time> ToTime(const Fields& f) {
  using namespace std::chrono;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // date.ok() rejects dates such as 2025-02-30. A second of 60 is rejected too.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  // Subtracting the offset converts to UTC: 10:00 at +0700 (25200 s) becomes 03:00 UTC.
  int64_t seconds = sys_days{date}.time_since_epoch().count() * int64_t{86400} + f.hour * 3600 + f.minute * 60 +
                    f.second - f.offsetSeconds;
  const base::Time utc = base::Time::FromUnix(seconds, f.nanos).UTC();
  // "+0000 UTC" and texts without an offset come back in UTC. "+0700 +07" comes back shown at +7
  // hours.
  if (!f.offset || (f.offsetSeconds == 0 && f.zone == "UTC")) return utc;
  return utc.AtOffset(f.offsetSeconds);
}

}  // namespace

std::string FormatTimeText(base::Time t) {
  const base::ZonedFields f = base::FieldsOf(t);
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (f.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", f.nanosecond);
    // Trailing zeros are cut: 250000000 ns gives ".25". Zero nanoseconds skips the fraction
    // entirely.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  int offset = f.offsetSeconds;
  // The sign is written apart from the magnitude: -19800 seconds prints as "-0530".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  text += fmt::format(" {}{:02}{:02} {}", sign, offset / 3600, (offset % 3600) / 60, f.zone);
  return text;
}

std::optional<base::Time> ParseTimeText(std::string_view text) {
  Fields f;
  // The written form is tried first. It needs a zone after the offset, which the column forms
  // never accept.
  if (ParseWrittenForm(text, f) || ParseColumnForms(text, f)) return ToTime(f);
  return std::nullopt;
}

}  // namespace db
