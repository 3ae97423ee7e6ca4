#pragma once

#include <memory>
#include <string>

#include "net/http.h"

namespace net {

// Forwards requests to an HTTP upstream ("127.0.0.1:1986"), keeping method,
// path, query, headers and body; the reply is relayed as it arrives
// (streamed, flushed as data comes). Hop-by-hop headers are dropped both
// ways and X-Forwarded-For is set. Headers already set on the writer (the
// CORS headers of the origin check) replace the upstream's headers of the same
// name. An unreachable upstream yields 502 with an empty body.
//
// Upstream connections are kept alive and reused (a few idle ones at most,
// shared by copies of the proxy); a request that finds its reused connection
// closed by the upstream is sent again on a new one when it has no body.
class ReverseProxy {
 public:
  explicit ReverseProxy(std::string upstream);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct IdlePool;
  std::string upstream_;
  std::shared_ptr<IdlePool> idle_;
};

// The raw tunnel for WebSocket upgrades: dials the upstream, takes over the
// client's connection, writes the request to the upstream in HTTP/1.1 form and
// copies bytes both ways until one side ends, then closes both.
// Upstream unreachable: 503 "Could not connect to worker".
void ProxyWebSocket(ResponseWriter& w, Request& r, const std::string& upstream);

}  // namespace net
