#pragma once

#include <functional>

namespace manager {

// Run after every successful start of the streaming server, in a task of
// its own, with no lock held; camera's Init installs the
// registration of every camera's streams (after a 2-second wait). Written once
// during start-up, before Init, then only read; skipped when empty.
inline std::function<void()> WorkerStartedHook;

}  // namespace manager
