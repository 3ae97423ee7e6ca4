#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace platform {

// xdg-open hands a folder to the desktop's file manager and ends at once, or
// fails within a fraction of a second when it finds no way to open it. On a
// desktop without a helper of its own it runs the file manager itself and
// stays until that is closed: one still running after this long has shown
// the folder. 1.5 s leaves room for its shell script on a busy machine while
// the operator still gets an answer promptly.
inline constexpr auto kOpenerGrace = std::chrono::milliseconds(1500);

// True when this process can show windows: an X11 or Wayland display is
// named in its environment (a service started over SSH or by the system has
// none).
bool HasDesktopSession();

// Shows a folder in the desktop's file manager (xdg-open). Fails, with the
// reason, without a desktop session or when xdg-open fails within
// kOpenerGrace; an xdg-open still running then is left to run (and reaped
// when it ends).
base::Status OpenFolder(const std::string& folder);

}  // namespace platform
