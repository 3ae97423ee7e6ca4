#pragma once

#include <cstdint>

#include "api/fields.h"

namespace camera {

// The organisation id carried by account data: "organizationId", else
// "orgid"; a number without its fraction, or the leading decimal integer of a
// text; 0 when there is none.
int64_t organizationIDFromAccount(const api::Json& account);

// Wraps the session's login and logout hooks so that the stored organisation
// follows the account, and provides the organisation to the order service
// client. Run by Init, after the start routine installed its own hooks.
void installAccountHooks();

}  // namespace camera
