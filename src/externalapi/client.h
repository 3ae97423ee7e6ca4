#pragma once

// Inside the module: the calls to the order-management service.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/header.h"

namespace externalapi {

// Every call's own time-out.
inline constexpr std::chrono::seconds kCallTimeout{15};
// Error replies are kept up to this size.
inline constexpr size_t kMaxErrorBody = 8192;

// The organisation id from the provider as decimal text, or "organization
// ID is not available" when there is no provider or its value is not
// above 0.
base::Result<std::string> currentOrganizationID();

// base and path joined by exactly one "/".
std::string joinURL(std::string_view base, std::string_view path);

// A GET of path whose 2xx body goes to decode; any other status is an
// UpstreamError. Sent once more with a renewed token after 401 or 403.
using Decoder = std::function<base::Status(std::string_view body)>;
base::Status doAuthenticatedJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const std::string& organizationID, const Decoder& decode);

// Where a relayed reply goes: its status and headers first, then its body
// piece by piece. An error from either stops the relay and is returned.
struct RelayTarget {
  std::function<base::Status(int status, const net::Header& headers)> start;
  std::function<base::Status(std::string_view piece)> body;
};

// Sends the request (body empty: none; contentType only when not empty)
// and relays the reply, whatever its status; after 401 or 403 it is sent
// once more with a renewed token and that reply is relayed.
base::Status doAuthenticatedRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::string& organizationID, const std::string& body,
                                    const std::string& contentType, const RelayTarget& target);

}  // namespace externalapi
