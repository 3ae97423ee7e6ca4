#pragma once

// Digests, the system's cryptographic random source and the hexadecimal
// form that carries their results (base/base64.h has the Base64 forms).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// The 32-byte SHA-256 digest of the data.
std::string Sha256(std::string_view data);
// Lower-case hexadecimal form of bytes.
std::string HexEncode(std::string_view bytes);
// Whether every character is a hexadecimal digit, in either case (true for
// the empty text).
bool IsHexText(std::string_view text);

// A random (version 4) UUID in its 36-character text form.
Result<std::string> NewUUID();

}  // namespace base
