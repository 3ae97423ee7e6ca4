/*
 * Turns a Range header into byte ranges clipped to content of a known size, and builds the
 * Content-Range values and multipart part headers that the file server writes around each range's
 * bytes.
 */
#include "web/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace web {

namespace {

// Only a whole run of decimal digits is accepted: empty text, a sign, a trailing character or a
// number too large for 64 bits gives none.
std::optional<uint64_t> parseOffset(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  // Example: start 800 and length 200 over 1000 bytes give "bytes 800-999/1000".
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  if (!header.starts_with(kUnit)) return base::Fail("invalid range");
  bool noOverlap = false;
  for (const std::string& part : base::Split(header.substr(kUnit.size()), ",")) {
    const std::string_view rangeText = base::TrimSpace(part);
    if (rangeText.empty()) continue;
    const size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) return base::Fail("invalid range");
    const std::string_view first = base::TrimSpace(rangeText.substr(0, dash));
    const std::string_view last = base::TrimSpace(rangeText.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // "-N": the last N bytes.
      const auto suffix = parseOffset(last);
      if (!suffix) return base::Fail("invalid range");
      if (*suffix == 0) {
        noOverlap = true;
        continue;
      }
      // A suffix larger than the content takes all of it: size 1000 with "-5000" gives start 0 and
      // length 1000, and "-200" gives start 800 and length 200.
      range.start = size - std::min(*suffix, size);
      range.length = size - range.start;
    } else {
      const auto start = parseOffset(first);
      if (!start) return base::Fail("invalid range");
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        const auto end = parseOffset(last);
        if (!end || *end < range.start) return base::Fail("invalid range");
        // The end is clipped to the last byte: size 1000 with "900-2000" gives length min(2000,
        // 999) - 900 + 1 = 100.
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    ranges.push_back(range);
  }
  // Unsatisfiable ranges are dropped silently while any other range remains; the header fails as a
  // whole only when all of them are dropped.
  if (noOverlap && ranges.empty()) return base::Fail(std::string(kRangeNoOverlap));
  return ranges;
}

std::string MultipartPartHeader(size_t index, const ByteRange& range, uint64_t size, std::string_view contentType,
                                std::string_view boundary) {
  // Part 0 starts directly with the boundary line; each later part first ends the previous range's
  // bytes with a CRLF, and MultipartEnd does the same after the last range.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", index == 0 ? "" : "\r\n", boundary,
                     range.ContentRange(size), contentType);
}

std::string MultipartEnd(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

}  // namespace web
