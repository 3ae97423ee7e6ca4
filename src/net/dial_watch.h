#pragma once

// Dials that wait without a thread each: a host name's lookup sends its
// queries at once (net/host_lookup.h), every connect is started
// non-blocking, and one thread watches all of them (poll) until each has
// connected, failed or reached its deadline. For a caller that dials many
// addresses of which some may never answer (a check of camera sources): a
// dial that hangs, in its lookup or its connect, costs a socket, not a
// thread. The watching thread runs only while dials wait.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "net/socket.h"

namespace net {

using DialDone = std::function<void(base::Result<Socket>)>;

// Dials host:port as DialTCP does (the host's addresses in turn, the same
// error texts), but within one deadline for the lookup and the connects
// together. A numeric address (IsNumericHost) needs no lookup; a host name
// is looked up without waiting in the calling thread, a name of the hosts
// file found at once. A lookup still waiting at the deadline ends the dial
// with "dial tcp: lookup <host>: i/o timeout". `done` gets the connected
// socket or the error, once: in the calling thread when the dial ends before
// it has to wait, otherwise on the watching thread, where it must not block
// (an exception from it is dropped). A stop request ends a waiting dial
// within a fifth of a second with "dial tcp <address>: operation was
// canceled" ("dial tcp: lookup <host>: operation was canceled" while it
// looks the host up).
void DialInBackground(std::string_view host, std::string_view port, Socket::Clock::time_point deadline,
                      std::stop_token stop, DialDone done);

}  // namespace net
