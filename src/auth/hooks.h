#pragma once

#include <functional>

#include "api/fields.h"

namespace auth {

// The signed-in account as the session hands it on: a JSON object with at
// most "displayName", "email" and "photoURL" (later modules may find more).
using AccountData = api::Json;

// Hooks through which the session reaches later modules. Written once during
// start-up before any task that calls them starts, then only read; an empty
// hook is skipped. The start routine's tray installs them (to show the
// account) and camera's Init wraps them (the stored organisation follows the
// account): each wrapper calls the hook it replaced first.

// After every pairing, token refresh and session restore, in a new task with
// its own copy of the account data; two may run at once. No lock held.
inline std::function<void(const AccountData&)> LoginHook;
// After a logout, in the logout request's task. No lock held.
inline std::function<void()> LogoutHook;

}  // namespace auth
