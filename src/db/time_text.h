#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace db {

// The text this module writes into DATETIME columns: the time in its own zone
// with the fraction of the second (trailing zeros dropped), the offset and
// the zone's abbreviation: "2025-03-01 10:20:30.25 +0700 +07". The zero time
// is written as "0001-01-01 00:00:00 +0000 UTC".
std::string FormatTimeText(base::Time t);

// Reads a DATETIME column's text. Accepted, in this order: the written form
// above; then, after a final "Z" is dropped, date and time separated by a
// space or "T" with an optional fraction and an offset "+hh:mm"; the same
// without an offset (UTC, which is also what the column defaults write);
// date with hours and minutes; the date alone. Nothing when none matches. A
// time read with an offset is shown at that offset, any other in UTC.
std::optional<base::Time> ParseTimeText(std::string_view text);

}  // namespace db
