#pragma once

// State of one server connection shared by the connection loop, the request's
// body reader and the response writer (all on the connection's thread), and
// by the request's gone-probe (any thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http.h"
#include "net/socket.h"

namespace net {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How fast a request body must come (ServerOptions has the reasons).
struct BodyPace {
  size_t minRate = 0;  // bytes a second; 0: no minimum
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds liveIdleTimeout{0};  // 0: none
};

struct ConnState {
  Socket socket;
  boost::beast::flat_buffer buffer;
  std::optional<RequestParser> parser;

  bool expectContinue = false;  // the client waits for "100 Continue" before sending its body
  bool continueSent = false;
  bool responseStarted = false;  // reply bytes are on the wire
  bool closeAfterReply = false;
  bool closeAtOnce = false;  // refused before its body: closed without the lingering wait
  bool hijacked = false;
  // Makes the server forget the connection; false when it may not be taken
  // over (too many are).
  std::function<bool()> onHijack;

  // The current request's body: its pace, how long the server has waited for
  // it and how much of it came.
  BodyPace pace;
  bool liveBody = false;
  // When the whole body must have come, whatever its pace (a route that
  // holds a share of something scarce while it reads asks for one).
  std::chrono::steady_clock::time_point bodyDeadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration bodyWaited{};
  uint64_t bodyBytes = 0;

  std::atomic<bool> peerGone{false};
  std::atomic<int> probeFd{-1};  // what the gone-probe polls; -1 once the socket changed hands

  // Since when the connection's thread waits for its client in the middle of
  // a request (steady-clock nanoseconds; 0: it does not). At the connection
  // limit, the request that has waited longest makes room.
  std::atomic<int64_t> clientWaitSince{0};
  std::atomic<bool> evicted{false};  // closed to make room
};

// Marks the connection as waiting for its client while it lives.
class ClientWait {
 public:
  explicit ClientWait(ConnState& state) : state_(state) {
    state_.clientWaitSince = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  ~ClientWait() { state_.clientWaitSince = 0; }
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;

 private:
  ConnState& state_;
};

// Reader of the current request's body through the connection's parser.
std::shared_ptr<BodySource> ParserBodySource(std::shared_ptr<ConnState> state);

// Drops what has already come of the body the handler left unread, without
// waiting for more; true when that was the rest of the body, so that the
// connection can carry the next request. A reply never waits for a body
// nobody reads: a client that holds its body open, or streams it live,
// would otherwise hear nothing and hold the connection's thread until it
// stopped sending.
bool DropArrivedBody(ConnState& state);

}  // namespace net
