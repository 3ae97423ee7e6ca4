#pragma once

// State of one server connection shared by the connection loop, the request's
// body reader and the response writer (all on the connection's thread), and
// by the request's gone-probe (any thread).

#include <atomic>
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

struct ConnState {
  Socket socket;
  boost::beast::flat_buffer buffer;
  std::optional<RequestParser> parser;

  bool expectContinue = false;  // the client waits for "100 Continue" before sending its body
  bool continueSent = false;
  bool responseStarted = false;  // reply bytes are on the wire
  bool closeAfterReply = false;
  bool hijacked = false;
  std::function<void()> onHijack;  // makes the server forget the connection

  std::atomic<bool> peerGone{false};
  std::atomic<int> probeFd{-1};  // what the gone-probe polls; -1 once the socket changed hands
};

// Reader of the current request's body through the connection's parser.
std::shared_ptr<BodySource> ParserBodySource(std::shared_ptr<ConnState> state);

// Outcome of reading and dropping what the handler left of the body.
enum class DrainResult { Done, TooBig, Failed };
DrainResult DrainBody(ConnState& state);

}  // namespace net
