#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// The largest incoming message a connection takes unless told otherwise; a
// larger one (whole or in fragments) ends the connection with close code
// 1009. The buffer a large message needed is given back after it.
inline constexpr size_t kDefaultMessageLimit = 1 << 20;

// A server-side WebSocket connection, made by upgrading an HTTP request.
// One thread may read while others write: writes are serialised inside and
// never overlap each other or a read's control-frame replies.
class WebSocket {
 public:
  enum class Kind { Text, Binary };
  enum class CloseCode { Normal = 1000, GoingAway = 1001 };
  struct Message {
    Kind kind = Kind::Text;
    std::string data;
  };

  virtual ~WebSocket() = default;
  // The next data message; fails when the peer closes (the error message is
  // then the close reason, such as "websocket: close 1000 (normal)") or the
  // connection breaks.
  virtual base::Result<Message> Read() = 0;
  // Sends one message; the whole write must finish within the timeout, or the
  // connection is closed and the write fails.
  virtual base::Status Write(Kind kind, std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Sends a close frame (best effort) and closes the connection; idempotent,
  // safe from any thread, and makes a blocked Read return.
  virtual void Close(CloseCode code) = 0;
  void Close() { Close(CloseCode::Normal); }
  virtual std::string RemoteAddr() const = 0;
};

// Completes the WebSocket handshake for the request (taking the connection
// over from the server). On failure the client has been answered with an
// error status (400 for a request that is not a WebSocket handshake).
// Incoming messages above messageLimit bytes end the connection; Read then
// fails with "websocket: read limit exceeded".
base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r,
                                                          size_t messageLimit = kDefaultMessageLimit);

// A client-side WebSocket connection to ws://host:port/path (for tests and
// for peers on 127.0.0.1).
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view host, std::string_view port,
                                                       std::string_view target,
                                                       const Header& extraHeaders = {},
                                                       size_t messageLimit = kDefaultMessageLimit);

}  // namespace net
