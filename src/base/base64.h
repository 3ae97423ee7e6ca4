#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding).
std::string Base64Encode(std::string_view data);
// Base64 with the URL-safe alphabet ("-_") and without padding.
std::string Base64RawURL(std::string_view data);
// The strict reverse: padding required, line breaks ignored, any other
// character outside the alphabet fails with "illegal base64 data at input
// byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
