#pragma once

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and ignores SIGPIPE. Call first thing in main, before any
// thread exists.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int WaitForStopSignal();

}  // namespace platform
