#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace net {

// The HTTP/1.1 server: one thread per connection, keep-alive, no read, write,
// header or idle time limits.
class Server {
 public:
  Server(std::string address, Handler handler);  // address "127.0.0.1:1984"
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown; returns the bind or accept error, or the
  // error "http: Server closed" after an orderly shutdown.
  base::Status ListenAndServe();
  // Stops accepting, closes idle connections and waits for requests in
  // progress until the deadline ("context deadline exceeded" when it passes).
  // Hijacked connections are neither waited for nor closed.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  static constexpr const char* kServerClosed = "http: Server closed";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
