#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace web {

// One satisfiable part of a Range request, clipped to the content.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  // "bytes <first>-<last>/<size>"
  std::string ContentRange(uint64_t size) const;
};

// The error of a Range header none of whose ranges lies inside the content.
inline constexpr std::string_view kRangeNoOverlap = "invalid range: failed to overlap";

// The ranges of a "bytes=" Range header over content of `size` bytes, in the
// order asked; none for an empty header. Ranges that start past the end are
// dropped, and when that leaves none the error is kRangeNoOverlap; anything
// malformed is "invalid range".
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

// A multipart/byteranges body is, for each range in turn, the part's header
// and the range's bytes, then the closing boundary. The header of part
// `index` (counted from 0) carries its Content-Range over content of `size`
// bytes and the content's type.
std::string MultipartPartHeader(size_t index, const ByteRange& range, uint64_t size, std::string_view contentType,
                                std::string_view boundary);
std::string MultipartEnd(std::string_view boundary);

}  // namespace web
