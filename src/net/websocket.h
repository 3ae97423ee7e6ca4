#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// A server-side WebSocket connection, made by upgrading an HTTP request.
// One thread may read while others write: writes are serialised inside and
// never overlap each other or a read's control-frame replies.
class WebSocket {
 public:
  enum class Kind { Text, Binary };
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
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Completes the WebSocket handshake for the request (taking the connection
// over from the server). On failure the client has been answered with an
// error status (400 for a request that is not a WebSocket handshake).
base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r);

// A client-side WebSocket connection to ws://host:port/path (for tests and
// for peers on 127.0.0.1).
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view host, std::string_view port,
                                                       std::string_view target,
                                                       const Header& extraHeaders = {});

}  // namespace net
