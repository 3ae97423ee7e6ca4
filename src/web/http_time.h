#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace web {

// "Mon, 02 Jan 2006 15:04:05 GMT": the date form of Last-Modified and the
// conditional request headers, always in UTC, whole seconds.
std::string FormatHTTPTime(base::Time t);

// A date in any of the three forms HTTP/1.1 allows: the one above, the
// obsolete "Monday, 02-Jan-06 15:04:05 GMT" and C's asctime form
// "Mon Jan  2 15:04:05 2006". None for anything else.
std::optional<base::Time> ParseHTTPTime(std::string_view text);

}  // namespace web
