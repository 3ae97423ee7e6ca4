#pragma once

// The order lookup for callers outside the module (the manual recording
// start). Installed by Init, before the service serves, and only read
// afterwards; callers inside the module call processOrderLifecycle.

#include <functional>
#include <string>

#include "models/location.h"

namespace orchestrator {

// processOrderLifecycle: the cloud lookup of a recorded order code, to be
// started in a task of its own with a copy of the station.
inline std::function<void(const models::Location& station, const std::string& code, bool autoMarkOrderPacked)>
    OrderLifecycleHook;

}  // namespace orchestrator
