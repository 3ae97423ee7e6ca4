/*
 * Wraps OpenSSL for random bytes and SHA-256, and builds hex text and version-4 UUIDs from them.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  // Zero bytes skips the random source and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return bytes;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

bool IsHexText(std::string_view text) {
  // Going through unsigned char keeps bytes above 127 valid input for isxdigit.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> NewUUID() {
  auto random = RandomBytes(16);
  if (!random) return std::unexpected(random.error());
  std::string& b = *random;
  // The version nibble and variant bits are set in place; the 32 hex digits are then split
  // 8-4-4-4-12, which with four dashes makes 36 characters.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace base
