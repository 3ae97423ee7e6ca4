#pragma once

// The lookup of a host name that waits without a thread: the queries go out
// at once, and the caller's own poll loop waits on their sockets
// (net/dial_watch.h), so that a name server that never answers costs a
// socket, not a thread, and the wait can be given up at any moment. The
// system's name files are read as the system's own lookup (LookupHost)
// reads them: the hosts file and the name servers, search domains and
// time-outs of resolv.conf, in the order the name-service switch gives
// them. Other sources the switch may name (multicast DNS for ".local"
// names, say) are not asked.

#include <poll.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/socket.h"

namespace net {

class HostLookup {
 public:
  using Clock = Socket::Clock;

  // Starts looking up host (a name; an address needs no lookup) for a
  // stream connection to port. A name of the hosts file is found at once.
  HostLookup(std::string_view host, std::string_view port);
  // Gives up a lookup that has not ended: its queries are dropped.
  ~HostLookup();
  HostLookup(HostLookup&&) noexcept;
  HostLookup& operator=(HostLookup&&) noexcept;

  bool done() const;
  // Appends what the lookup waits for to `polled` and returns how many
  // entries it appended (none once done).
  size_t AddPolled(std::vector<pollfd>& polled) const;
  // When the lookup has to be continued even if none of its sockets is
  // ready (a query to send again, a server to give up): time_point::max()
  // when never.
  Clock::time_point wakeAt() const;
  // What poll() reported for the entries AddPolled appended, in their order.
  void Continue(std::span<const pollfd> polled);
  // Once done: the host's addresses, or the error worded as LookupHost
  // words it ("lookup cam.invalid: no such host").
  base::Result<std::vector<HostAddress>> TakeResult();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace net
