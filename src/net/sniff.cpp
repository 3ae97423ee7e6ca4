/*
 * Guesses a media type from the first 512 bytes of content by trying fixed signatures in a set
 * order, then falling back to a scan for binary bytes. DetectContentType first checks HTML tag
 * openings and an XML declaration, both of which may follow leading whitespace. It then tries
 * exact byte prefixes, masked RIFF/FORM-style containers, font magic numbers and an MP4 ftyp box,
 * and the first match wins. Content that matches nothing is text unless one of its bytes is one
 * that never appears in text.
 */
#include "net/sniff.h"

#include <array>

namespace net {

namespace {

using namespace std::string_view_literals;

// Only this many leading bytes are looked at. Longer input is cut before any test, so a binary
// byte at offset 600 does not stop a text/plain answer.
constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never appear in text (the binary-data test of the MIME sniffing
// standard).
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML tag opening ("<!DOCTYPE HTML", "<html") matched without regard to
// case and followed by a space or '>'.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  data = skipWhitespace(data);
  // The tag plus one following byte must be present, so "<html" at the very end of the data does
  // not count.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Clearing bit 0x20 turns a lowercase ASCII letter into its uppercase form ('h' 0x68 becomes
    // 'H' 0x48), so only the tag's letters compare without regard to case; '<', '!', '-' and
    // digits must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// A signature with a mask: each byte of data, and-ed with the mask, must equal
// the pattern.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const size_t boxSize = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                         (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
  // The first four bytes, read big-endian, give the box size. The whole box must be in the data,
  // its size must be a multiple of four and its type must be ftyp. With a box size of 24, the
  // brands checked are at offsets 8, 16 and 20.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",      "<BODY",   "<BR", "<P",   "<!--"};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

constexpr std::array<Signature, 21> kPrefixes = {{
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {".snd"sv, "audio/basic"},
    {"OggS\x00"sv, "application/ogg"},
    {"ID3"sv, "audio/mpeg"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
}};

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Empty data matches no signature and has no binary byte, so it comes out as text/plain;
  // charset=utf-8.
  data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(skipWhitespace(data), "<?xml")) return "text/xml; charset=utf-8";
  // Unlike the markup tests, these prefixes must start at the first byte, so leading whitespace
  // makes them miss.
  for (const Signature& sig : kPrefixes) {
    if (startsWith(data, sig.prefix)) return std::string(sig.type);
  }
  if (matchesMasked(data, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (matchesMasked(data, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/wave";
  if (matchesMasked(data, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "video/avi";
  if (matchesMasked(data, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/aiff";
  if (matchesMasked(data, "\0\0\0\0\0\0\0\0\0\0LP"sv, "\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv) && data.size() >= 36) {
    return "application/vnd.ms-fontobject";
  }
  if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "ttcf")) return "font/collection";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (isMp4(data)) return "video/mp4";
  // Only reached when no signature matched: any single byte that isBinary accepts makes the whole
  // content application/octet-stream.
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace net
