#pragma once

// Digests of whole files, as lower-case hexadecimal text.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// 64 digits.
Result<std::string> FileSHA256Hex(const std::string& path);
// Whether the file's SHA-256 is the expected hexadecimal text, in either
// letter case.
Result<bool> FileSHA256Matches(const std::string& path, std::string_view expected);
// 32 digits.
Result<std::string> FileMD5Hex(const std::string& path);
// XXH64 with seed 0: always 16 digits, leading zeros kept.
Result<std::string> FileXXH64Hex(const std::string& path);
// FileXXH64Hex remembered by path, size and modification time, so that a
// file that has not changed since is not read again (the latest few hundred
// files are remembered).
Result<std::string> CachedFileXXH64Hex(const std::string& path);

}  // namespace base
