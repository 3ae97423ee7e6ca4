/*
 * Converts between base::Time and HTTP date text. Formatting splits the time into UTC fields with
 * gmtime_r and names them from fixed English tables. Parsing tries each accepted layout with
 * strptime and turns the first full match into seconds with timegm.
 */
#include "web/http_time.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace web {

std::string FormatHTTPTime(base::Time t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(t.UnixSeconds());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 (106 for 2006), and tm_wday and tm_mon index the name tables from 0.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::optional<base::Time> ParseHTTPTime(std::string_view text) {
  // The program never changes its locale, so strptime reads English names.
  static constexpr std::array<const char*, 3> kLayouts = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  const std::string owned(text);
  for (const char* layout : kLayouts) {
    std::tm utc{};
    const char* end = strptime(owned.c_str(), layout, &utc);
    // A layout counts only when it uses up the whole text; anything left over sends the loop on to
    // the next layout.
    if (end == nullptr || *end != '\0') continue;
    const std::time_t seconds = timegm(&utc);
    return base::Time::FromUnix(seconds).UTC();
  }
  return std::nullopt;
}

}  // namespace web
