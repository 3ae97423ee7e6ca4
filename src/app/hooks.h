#pragma once

#include <functional>

#include "base/error.h"

namespace app {

// A click on the tray's account entry while no account is signed in: starts
// a pairing with the cloud account and opens its page in the browser.
// Installed by auth::Init; called from the tray's click task, one click at
// a time, with no lock held. Empty: the tray opens the local web interface
// instead.
inline std::function<base::Status()> TrayLoginHook;

}  // namespace app
