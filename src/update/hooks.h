#pragma once

#include <functional>

namespace update {

// The hand-off is about to end the process without the exit routine: ends
// the running recordings at this moment (their end written to the job file
// before it returns) and stops the captures, the streaming server and the
// other modules as the exit routine does, so that the next start cuts each
// order up to the hand-off and no capture writes on while the launcher
// works. Installed by the start routine (main.cpp); called once, from the
// hand-off's task, after the launcher's script was written and before it is
// started, under no lock of ours. An empty hook stops nothing.
inline std::function<void()> HandOffHook;

}  // namespace update
