#pragma once

// An address whose connects hang: a listener on 127.0.0.1 whose accept
// queue is full and that never accepts. The kernel drops every further
// handshake, so a dial waits for its whole time-out, as it does for a camera
// that is switched off behind a router that sends no refusal.

#include <cstddef>
#include <vector>

#include "net/socket.h"

namespace testsupport {

class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Whether the queue is full, so that new connects hang.
  bool full() const;
  int port() const { return port_; }
  // How many connects of this machine wait for their handshake with it.
  size_t HangingConnects() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  static constexpr size_t kMaxFillers = 4;
  std::vector<net::Socket> fillers_;  // the connections in the queue
};

}  // namespace testsupport
