#pragma once

// Dials that wait without a thread each: every connect is started
// non-blocking, and one thread watches all of them (poll) until each has
// connected, failed or reached its deadline. For a caller that dials many
// addresses of which some may never answer (a check of camera sources): a
// dial that hangs costs a socket, not a thread. The watching thread runs
// only while dials wait.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "net/socket.h"

namespace net {

using DialDone = std::function<void(base::Result<Socket>)>;

// Dials host:port as DialTCP does: the same deadline over the host's
// addresses, the same error texts. The host is looked up in the calling
// thread: a host name may wait for the resolver, a numeric address
// (IsNumericHost) does not. `done` gets the connected socket or the error,
// once: in the calling thread when the dial ends before it has to wait,
// otherwise on the watching thread, where it must not block (an exception
// from it is dropped). A stop request ends a waiting dial within a fifth of a
// second with "dial tcp <address>: operation was canceled".
void DialInBackground(std::string_view host, std::string_view port, std::chrono::milliseconds timeout,
                      std::stop_token stop, DialDone done);

}  // namespace net
