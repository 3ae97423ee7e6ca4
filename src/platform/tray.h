#pragma once

#include <functional>

namespace platform {

// The tray without a desktop: RunTray blocks the calling (main) thread until
// QuitTray is called, then runs onExit. QuitTray acts once however often it
// is called, from any thread.
void RunTray(const std::function<void()>& onExit);
void QuitTray();

}  // namespace platform
