#pragma once

// Reading a reply body of the cloud into its record.

#include <string_view>

#include "api/json.h"
#include "base/error.h"

namespace cloud {

// The body is read whole before it is decoded, so a body that ends before
// its value does (empty included) has run out of input, not of a stream.
inline constexpr const char* kUnexpectedEndOfJSON = "unexpected end of JSON input";

// The whole body must be one JSON value; members the record does not have
// are skipped, a value of the wrong type fails.
template <class T>
base::Status decodeWhole(std::string_view body, T& target) {
  auto value = api::detail::firstValueText(body);
  if (!value) {
    if (value.error().Is("EOF") || value.error().Is("unexpected EOF")) return base::Fail(kUnexpectedEndOfJSON);
    return std::unexpected(value.error());
  }
  const size_t end = static_cast<size_t>(value->data() + value->size() - body.data());
  const size_t next = body.find_first_not_of(" \t\n\r", end);
  if (next != std::string_view::npos) {
    return base::Failf("invalid character {} after top-level value",
                       api::detail::syntaxErrorChar(static_cast<unsigned char>(body[next])));
  }
  return api::DecodeLenient(body, target);
}

}  // namespace cloud
