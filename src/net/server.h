#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// Limits that keep any local program from tying the server up. Replies, their
// bodies and connections taken over (WebSockets, tunnels) have no time limit.
struct ServerOptions {
  // A request's header must be complete within this time of its first byte
  // (of the connection's start, for its first request); 408 otherwise.
  std::chrono::milliseconds headerTimeout{10'000};
  // A kept-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idleTimeout{30'000};
  // Open connections, taken-over ones included (each holds a thread). At the
  // limit new connections wait to be accepted; idle ones, and requests whose
  // clients keep them waiting, are closed to make room. Never more than a
  // quarter of the process's descriptor limit.
  size_t maxConnections = 1024;
  // Connections taken over (WebSockets, tunnels) live as long as their peers
  // like, so they get a cap of their own, at most half of maxConnections: a
  // client that holds many of them still leaves room for plain requests.
  // Beyond it Hijack fails with kTooManyTakenOver.
  size_t maxTakenOver = 256;
  // A request body must come at minBodyRate bytes a second at least, counted
  // over all the time the server has waited for it, once bodyRateGrace has
  // passed; a slower one fails ("http: request body too slow") and its
  // connection closes. 240 bytes a second is far below any real client and
  // far above a client that trickles a byte every few seconds to hold a
  // connection. A route's live body (RouteOptions::liveBody) goes at its
  // sender's pace, but may not fall silent for liveBodyIdleTimeout.
  size_t minBodyRate = 240;
  std::chrono::milliseconds bodyRateGrace{5'000};
  std::chrono::milliseconds liveBodyIdleTimeout{60'000};
  // Asked for each accepted connection before anything is read from it
  // (given its descriptor); false closes it. Unset: every connection is
  // served.
  std::function<bool(int fd)> admitConnection;
};

// The HTTP/1.1 server: one thread per connection, keep-alive, the limits of
// ServerOptions.
class Server {
 public:
  // address "127.0.0.1:1984"
  Server(std::string address, Handler handler, ServerOptions options = {});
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
  // Where the server reports what it cannot answer with (a handler or a
  // connection that threw, an accept failure it recovers from, the connection
  // limit reached). Set before serving; dropped if unset.
  void SetErrorLog(std::function<void(std::string_view)> log);
  // Stops accepting, closes idle connections and waits for requests in
  // progress until the deadline ("context deadline exceeded" when it passes)
  // or a stop request ("context canceled"). Hijacked connections are neither
  // waited for nor closed.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  static constexpr const char* kServerClosed = "http: Server closed";

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

}  // namespace net
