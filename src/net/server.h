#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// The HTTP/1.1 server: one thread per connection, keep-alive, no read, write,
// header or idle time limits.
class Server {
 public:
  Server(std::string address, Handler handler);  // address "127.0.0.1:1984"
  // Destruction stops the server at once: every connection that was not
  // taken over is closed. It then waits until every handler has returned,
  // those of taken-over connections included (which end when their
  // connections do), so that nothing of the server runs afterwards.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown; returns the bind or accept error, or the
  // error "http: Server closed" after an orderly shutdown.
  base::Status ListenAndServe();
  // The two halves of ListenAndServe: bind now (port 0 picks a free port,
  // see Port), then serve on the bound socket until Shutdown.
  base::Status Listen();
  base::Status Serve();
  // The bound port (0 before Listen).
  uint16_t Port() const;
  // Where the server reports what it cannot answer with (a handler that threw,
  // an accept failure it recovers from). Set before serving; dropped if unset.
  void SetErrorLog(std::function<void(std::string_view)> log);
  // Stops accepting, closes idle connections and waits for requests in
  // progress until the deadline ("context deadline exceeded" when it passes).
  // Hijacked connections are neither waited for nor closed.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  static constexpr const char* kServerClosed = "http: Server closed";

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

}  // namespace net
