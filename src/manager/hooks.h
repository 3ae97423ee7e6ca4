#pragma once

#include <functional>

namespace manager {

// Run in a task of its own after every successful start of the streaming
// server; camera installs the registration of every camera's streams.
// Written once during start-up, before Init, then only read; skipped when
// empty.
inline std::function<void()> WorkerStartedHook;

}  // namespace manager
