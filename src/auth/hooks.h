#pragma once

#include <functional>

#include "api/fields.h"

namespace auth {

// The signed-in account as the session hands it on: a JSON object with at
// most "displayName", "email" and "photoURL" (later modules may find more).
using AccountData = api::Json;

// Hooks through which the session reaches later modules. Written once during
// start-up before any task that calls them starts, then only read; an empty
// hook is skipped.
inline std::function<void(const AccountData&)> LoginHook;
inline std::function<void()> LogoutHook;

}  // namespace auth
