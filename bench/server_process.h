#pragma once

// A benchmark's HTTP server in a process of its own, so that the CPU it
// spends is not the client's.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <utility>

#include "net/server.h"

namespace bench {

// Runs a server on a free loopback port in a child process until it is
// killed (it dies with this process); makeHandler runs in the child.
// Returns the child's pid and the port. Call while this process still has a
// single thread.
inline std::pair<pid_t, uint16_t> StartServerProcess(const std::function<net::Handler()>& makeHandler) {
  int ports[2];
  if (::pipe(ports) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ports[0]);
    net::Server server("127.0.0.1:0", makeHandler());
    if (!server.Listen()) std::_Exit(1);
    const uint16_t port = server.Port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(ports[1]);
    (void)server.Serve();
    std::_Exit(0);
  }
  ::close(ports[1]);
  uint16_t port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) throw std::runtime_error("the server process did not start");
  ::close(ports[0]);
  return {pid, port};
}

}  // namespace bench
