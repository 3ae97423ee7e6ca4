#pragma once

// Reading a reply body of the cloud into its record.

#include <string_view>

#include "api/json.h"
#include "base/error.h"
#include "base/strings.h"

namespace cloud {

// The whole body must be one JSON value; members the record does not have
// are skipped, a value of the wrong type fails.
template <class T>
base::Status decodeWhole(std::string_view body, T& target) {
  auto value = api::detail::firstValueText(body);
  if (!value) return std::unexpected(value.error());
  const size_t end = static_cast<size_t>(value->data() + value->size() - body.data());
  if (!base::TrimSpace(body.substr(end)).empty()) return base::Fail("invalid character after top-level value");
  return api::DecodeLenient(body, target);
}

}  // namespace cloud
