/*
 * Encodes bytes as Base64 in the standard or URL-safe alphabet and decodes the standard form.
 * encode packs every three bytes into 24 bits and emits four six-bit characters, then handles a
 * one- or two-byte tail. Base64Decode rebuilds 24-bit groups through a table built at compile time
 * and checks padding as it goes.
 */
#include "base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives each character of the standard alphabet its value and every other byte -1, so URL-safe
// characters do not decode.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

std::string encode(std::string_view data, const char* alphabet, bool padded) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives two characters plus "==", and two give three plus "="; unpadded output
  // leaves the "=" off.
  if (rest == 0) return out;
  uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kAlphabet, true); }

std::string Base64RawURL(std::string_view data) { return encode(data, kURLAlphabet, false); }

Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int, 256> kTable = decodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;   // sextets in the current group
  int padding = 0;  // "=" seen at the end of the current group
  size_t lastGroupStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Remembers where the group being filled began, as the error offset if the last group stays
    // incomplete.
    if (filled == 0 && padding == 0) lastGroupStart = i;
    if (c == '=') {
      // Padding completes a group of two or three sextets and ends the text.
      if (filled < 2 || filled + padding >= 4) return Failf("illegal base64 data at input byte {}", i);
      ++padding;
      continue;
    }
    const int value = kTable[static_cast<unsigned char>(c)];
    // Any character after "=" fails, so padding can only end the text.
    if (value < 0 || padding > 0) return Failf("illegal base64 data at input byte {}", i);
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      out.push_back(static_cast<char>((group >> 8) & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
      filled = 0;
    }
  }
  if (filled == 0 && padding == 0) return out;
  if (filled + padding != 4) return Failf("illegal base64 data at input byte {}", lastGroupStart);
  // Two sextets with two "=" hold 12 bits, shifted by 12 to fill 24, and keep one byte; three
  // sextets with one "=" keep two.
  group <<= 6 * padding;
  out.push_back(static_cast<char>((group >> 16) & 0xff));
  if (filled == 3) out.push_back(static_cast<char>((group >> 8) & 0xff));
  return out;
}

}  // namespace base
