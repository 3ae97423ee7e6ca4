#pragma once

#include "net/http.h"

namespace externalapi {

// Inside the module: the routes Init registers.
void organizationMembersHandler(net::ResponseWriter& w, net::Request& r);
void orderNotesHandler(net::ResponseWriter& w, net::Request& r);

// A relayed request body is buffered up to this size.
inline constexpr size_t kMaxRelayedBody = 1024 * 1024;

}  // namespace externalapi
