#pragma once

// A blocking TCP socket on a plain file descriptor, usable as a Beast
// SyncReadStream/SyncWriteStream. The server and the tunnel use it instead of
// an Asio socket: another thread may wake a blocked read or write with
// ShutdownBoth() without touching the object's state, and no io_context has to
// outlive connections that are still open when the process ends.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.h"

namespace net {

class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  // The read limits (below) stay behind: a new owner starts without them.
  Socket(Socket&& other) noexcept : fd_(other.release()), receiveTimeout_(other.receiveTimeout_) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      receiveTimeout_ = other.receiveTimeout_;
      fd_ = other.release();
      ClearReadLimits();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();
  // Ends both directions; wakes every thread blocked on the socket. Safe from
  // any thread while the descriptor is open.
  void ShutdownBoth() const;

  // Limits on the reads that have to wait for data: past the deadline a
  // read fails with timed_out; while it waits, a hang-up of the peer of
  // `watchFd` (the client a forwarded request is for) fails it with
  // connection_aborted.
  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  void SetReadWatch(int watchFd) { watchFd_ = watchFd; }
  void ClearReadLimits() {
    readDeadline_ = Clock::time_point::max();
    watchFd_ = -1;
  }

  // One read that waits at most `timeout` for data (timed_out after it): a
  // single system call, for the wait of a kept-alive connection.
  size_t ReadWithin(boost::asio::mutable_buffer buffer, std::chrono::milliseconds timeout,
                    boost::system::error_code& ec);

  // Takes back the receive time-out ReadWithin set (before the socket
  // changes hands).
  void ResetReceiveTimeout() {
    if (receiveTimeout_.count() != 0) setReceiveTimeout(std::chrono::milliseconds(0));
  }

  base::Status WriteAll(std::string_view data);
  // "ip:port" of the peer ("[::1]:port" for IPv6), "" when unknown.
  std::string PeerAddress() const;
  uint16_t LocalPort() const;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov{};
    const size_t count = fillIov(buffers, iov);
    if (count == 0) {
      ec = {};
      return 0;
    }
    return recvv(iov.data(), count, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov{};
    const size_t count = fillIov(buffers, iov);
    if (count == 0) {
      ec = {};
      return 0;
    }
    return sendv(iov.data(), count, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class BufferSequence>
  static size_t fillIov(const BufferSequence& buffers, std::array<iovec, 16>& iov) {
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }
  size_t recvv(iovec* iov, size_t count, boost::system::error_code& ec);
  // One read, retried when interrupted; `nothingThere` when it found no data
  // in time (MSG_DONTWAIT, or the receive time-out).
  size_t receiveOnce(iovec* iov, size_t count, int flags, boost::system::error_code& ec, bool& nothingThere);
  size_t sendv(const iovec* iov, size_t count, boost::system::error_code& ec);
  // Waits until the socket is readable, at most until the read deadline.
  boost::system::error_code waitReadable() const;
  void setReceiveTimeout(std::chrono::milliseconds timeout);

  int fd_ = -1;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  int watchFd_ = -1;
  std::chrono::milliseconds receiveTimeout_{0};  // as set on the socket; 0 = none
};

// "host:port" split into host and port ("[::1]:80" -> "::1", "80").
base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

// A listening socket bound to address ("127.0.0.1:1984", port 0 for any free
// port). Errors read like "listen tcp 127.0.0.1:1984: bind: address already in use".
base::Result<Socket> ListenTCP(std::string_view address);

// Connects within the timeout. Errors read like
// "dial tcp 127.0.0.1:1986: connect: connection refused".
base::Result<Socket> DialTCP(std::string_view host, std::string_view port, std::chrono::milliseconds timeout);

// One address of a host, its port included.
struct HostAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The host's addresses for a stream connection to port, looked up in the
// calling thread: a host name may wait for the resolver, a numeric address
// (IsNumericHost) does not. Errors read like "lookup cam.invalid: no such
// host".
base::Result<std::vector<HostAddress>> LookupHost(std::string_view host, std::string_view port);

// DialTCP in steps, for a caller that waits for many connects at once. The
// host's addresses are tried in turn within one deadline. While the dial is
// not done(), the caller waits until fd() is writable (POLLOUT) or the
// deadline has passed and then calls Continue; once done, TakeResult gives
// the connected socket or the error, worded as DialTCP words it.
class DialAttempt {
 public:
  using Clock = Socket::Clock;

  // Looks the host up (LookupHost) and starts the first connect; the
  // timeout counts from the end of the lookup.
  DialAttempt(std::string_view host, std::string_view port, std::chrono::milliseconds timeout);
  // Starts the first connect to addresses a lookup of host has found.
  DialAttempt(std::string_view host, std::string_view port, std::vector<HostAddress> addresses,
              Clock::time_point deadline);

  bool done() const { return result_.has_value(); }
  int fd() const { return connecting_.fd(); }
  Clock::time_point deadline() const { return deadline_; }
  // "host:port" as the errors name it.
  const std::string& address() const { return address_; }

  // What poll() reported for fd(): 0 when nothing, the deadline may have
  // passed.
  void Continue(short revents);
  // The connect, or the wait for it, failed with this errno: on to the
  // next address.
  void ConnectFailed(int error);
  base::Result<Socket> TakeResult();

 private:
  void connectNext();
  void fail(int error);

  std::string address_;
  std::vector<HostAddress> addresses_;
  size_t next_ = 0;  // the address to try after the current one
  Socket connecting_;
  Clock::time_point deadline_;
  int error_ = 0;  // the last connect's
  std::optional<base::Result<Socket>> result_;
};

// Whether the host is an IP address, which needs no lookup: in any form the
// system reads as one ("10.0.0.9", "::1", "fe80::1%eth0", "10.1").
bool IsNumericHost(std::string_view host);

// Gives an accepted connection the options of a dialled one (no Nagle delay,
// TCP keep-alive probes so that dead peers of idle connections are noticed).
void PrepareAccepted(int fd);

}  // namespace net
