#pragma once

// The process is ending. The exit routine says so before it stops any
// module, and so does the update's hand-off before it ends the process.
// Waits a request would otherwise sit in (a camera's probe, a station's
// bring-up, an activation's settling pause) observe it and end at once, so
// that the HTTP server's orderly shutdown finds no request to wait for; such
// a request answers 503 with kServiceStopping.

#include <stop_token>

namespace app {

// Marks the process as ending; later calls change nothing. Any thread.
void BeginStopping();
bool Stopping();
// Triggered by BeginStopping: hand it to a wait, an outside program's run
// (platform::Run) or a peer call (base::Context).
std::stop_token StoppingToken();

inline constexpr const char* kServiceStopping = "service is stopping";

}  // namespace app
