#pragma once

// The JSON body of a request of the management routes, read within a limit.

#include <cstddef>

#include "api/json.h"
#include "base/error.h"
#include "net/http.h"

namespace camera {

// The bodies of these routes are small JSON objects; a larger one is refused
// ("http: request body too large"), never held.
inline constexpr size_t kMaxJSONBodyBytes = 1024 * 1024;

// Reads the body into the target: strictly (unknown keys fail) or leniently.
template <class T>
base::Status readJSONBody(net::Request& r, T& target, bool strict) {
  auto body = r.readBody(kMaxJSONBodyBytes);
  if (!body) return std::unexpected(body.error());
  return strict ? api::DecodeStrict(*body, target) : api::DecodeLenient(*body, target);
}

}  // namespace camera
