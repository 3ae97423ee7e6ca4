#pragma once

// What the tools module reaches above it. Written once during start-up,
// before any task that calls them starts, then only read; an empty hook is
// skipped.

#include <functional>

namespace tools {

// Re-checks the hardware encoders once the tools are known to be in place
// (capture's RecheckHWCapabilities: a probe only when the FFmpeg builds or the
// hardware changed), installed by camera's Init. The tools
// check starts it in a task of its own and never waits for it.
inline std::function<void()> LibsReadyHook;

// Pauses the streaming server (true: it is stopped and not restarted) while
// its executable is replaced, and resumes it (false); installed by the
// streaming-server supervisor's Init. Called by the tools check from its
// request task, with no lock held.
inline std::function<void(bool updating)> StreamingServerUpdatingHook;

}  // namespace tools
