/*
 * Wraps a Socket as a Conn whose reads first drain the bytes given at construction, then go to the
 * socket. Close sets a flag that Read and Write check, and TakeBuffered with TakeSocket hand the
 * unread state on.
 */
#include "net/tcp_conn.h"

#include <algorithm>
#include <cstring>

namespace net {

TcpConn::TcpConn(Socket socket, std::string buffered)
    : socket_(std::move(socket)), buffered_(std::move(buffered)), remoteAddr_(socket_.PeerAddress()) {}

base::Result<size_t> TcpConn::Read(char* buf, size_t size) {
  if (bufferedPos_ < buffered_.size()) {
    const size_t n = std::min(size, buffered_.size() - bufferedPos_);
    std::memcpy(buf, buffered_.data() + bufferedPos_, n);
    bufferedPos_ += n;
    return n;
  }
  if (closed_) return base::Fail("use of closed network connection");
  boost::system::error_code ec;
  const size_t n = socket_.read_some(boost::asio::buffer(buf, size), ec);
  // The peer's orderly close reads as zero bytes, not as an error.
  if (ec == boost::asio::error::eof) return size_t{0};
  if (ec) {
    // A read woken by Close's shutdown is reported as a closed connection rather than as the
    // socket error.
    if (closed_) return base::Fail("use of closed network connection");
    return base::Failf("read: {}", ec.message());
  }
  return n;
}

base::Status TcpConn::Write(std::string_view data) {
  if (closed_) return base::Fail("use of closed network connection");
  return socket_.WriteAll(data);
}

void TcpConn::Close() {
  // The descriptor stays open until destruction so that a thread still
  // blocked on it never sees it reused; shutting it down wakes that thread.
  if (!closed_.exchange(true)) socket_.ShutdownBoth();
}

std::string TcpConn::TakeBuffered() {
  // Only the unread bytes: with 10 buffered and 4 already read, this returns the last 6.
  std::string rest = buffered_.substr(bufferedPos_);
  buffered_.clear();
  bufferedPos_ = 0;
  return rest;
}

base::Result<std::unique_ptr<Conn>> Dial(std::string_view host, std::string_view port,
                                         std::chrono::milliseconds timeout) {
  auto socket = DialTCP(host, port, timeout);
  if (!socket) return std::unexpected(socket.error());
  return std::make_unique<TcpConn>(std::move(*socket));
}

}  // namespace net
