#pragma once

// A request's client watched from the side: a handler that waits on a peer
// or a tool learns through a stop token that its client has gone.

#include <stop_token>
#include <thread>

#include "net/http.h"

namespace playback {

class ClientWatch {
 public:
  // The request must outlive the watch.
  explicit ClientWatch(const net::Request& r);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Stopped once the client has gone (or Stop was called).
  std::stop_token token() const { return gone_.get_token(); }
  void Stop() { gone_.request_stop(); }

 private:
  std::stop_source gone_;
  std::jthread poller_;
};

}  // namespace playback
