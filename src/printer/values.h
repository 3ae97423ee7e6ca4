#pragma once

// Small conversions of decoded JSON values of any kind, for the replies of
// the order-management service read by auto-print.

#include <cstdint>
#include <vector>

#include "api/fields.h"

namespace printer {

// A whole number as it is, a floating-point number cut towards zero, a text
// read as a decimal number (0 when it is not one); 0 for anything else.
int64_t getInt64(const api::Json& value);
int64_t getInt(const api::Json& value);
// A number as it is, a text read as a floating-point number (0 when it is
// not one); 0 for anything else.
double getFloat64(const api::Json& value);

// Identifiers for a log line: fewer than 6 as they are, else the first 5 as
// texts followed by "...".
api::Json formatIdsForLog(const std::vector<int64_t>& ids);

}  // namespace printer
