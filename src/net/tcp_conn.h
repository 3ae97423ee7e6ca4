#pragma once

#include <atomic>
#include <string>

#include "net/conn.h"
#include "net/socket.h"

namespace net {

// Conn over a TCP socket. A connection taken over from the HTTP server starts
// with the bytes its parser had already read past the request header.
class TcpConn : public Conn {
 public:
  explicit TcpConn(Socket socket, std::string buffered = {});
  ~TcpConn() override = default;

  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Status Write(std::string_view data) override;
  void Close() override;
  std::string RemoteAddr() const override { return remoteAddr_; }

  // Hands the descriptor and the unread buffered bytes to a new owner (the
  // WebSocket layer); the Conn is empty afterwards.
  Socket TakeSocket() { return std::move(socket_); }
  std::string TakeBuffered();

 private:
  Socket socket_;
  std::string buffered_;
  size_t bufferedPos_ = 0;
  std::string remoteAddr_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
