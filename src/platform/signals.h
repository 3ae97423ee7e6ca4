#pragma once

namespace platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it
// starts later) and ignores SIGPIPE. Call first thing in main, before any
// thread exists.
void BlockStopSignals();

// Waits until SIGINT, SIGTERM or SIGHUP arrives; returns the signal number.
int WaitForStopSignal();

}  // namespace platform
