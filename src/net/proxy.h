#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

struct ProxyOptions {
  // The upstream's reply header must arrive within this time of the request
  // (502 otherwise). Its body then streams for as long as it lasts.
  std::chrono::milliseconds replyHeaderTimeout{30'000};
  // Idle upstream connections kept for reuse: enough for every request that
  // runs at the same time, so that none has to dial.
  size_t maxIdleConnections = 256;
  // An idle upstream connection unused for this long is closed.
  std::chrono::milliseconds idleConnectionTimeout{90'000};
  // Where failures to reach or read the upstream are reported ("http: proxy
  // error: ..."); dropped if unset.
  std::function<void(std::string_view)> errorLog;
};

// Forwards requests to an HTTP upstream ("127.0.0.1:1986"), keeping method,
// path, query, headers and body; the reply is relayed as it arrives
// (streamed, flushed as data comes). Hop-by-hop headers are dropped both
// ways and X-Forwarded-For is set. Headers already set on the writer (the
// CORS headers of the origin check) replace the upstream's headers of the same
// name. An unreachable upstream, or one whose reply header is late or
// unreadable, yields 502 with an empty body. A client that goes away while
// its request waits or its reply streams ends the forward at once.
//
// Upstream connections are kept alive and reused (shared by copies of the
// proxy); a request that finds its reused connection closed by the upstream
// is sent again on a new one when it has no body.
class ReverseProxy {
 public:
  explicit ReverseProxy(std::string upstream, ProxyOptions options = {});
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The raw tunnel for WebSocket upgrades: dials the upstream, takes over the
// client's connection, writes the request to the upstream in HTTP/1.1 form and
// copies bytes both ways until one side ends, then closes both.
// Upstream unreachable: 503 "Could not connect to worker".
void ProxyWebSocket(ResponseWriter& w, Request& r, const std::string& upstream);

}  // namespace net
