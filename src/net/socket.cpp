/*
 * Blocking TCP sockets on raw descriptors: listening, stepwise dialling, host:port parsing, and
 * the read and write calls that Beast drives through read_some and write_some. Reads go through
 * recvv, which picks a plain blocking read, a non-waiting read followed by poll under a deadline,
 * or receive time-out slices while another descriptor is watched for hang-up. The SO_RCVTIMEO
 * value is cached in receiveTimeout_, so setsockopt runs only when it changes. DialAttempt walks
 * the resolved addresses with non-blocking connects under one deadline, and DialTCP drives it with
 * poll.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace net {

namespace {

// The system's error text in lower case ("connection refused"), as error
// messages read everywhere in the system.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, and only when the second is not a capital too, so
  // "Connection refused" becomes "connection refused" while text starting with an acronym keeps
  // its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string formatAddress(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "";
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

base::Status resolve(std::string_view host, std::string_view port, bool passive, AddrInfoList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string hostText(host);
  const std::string portText(port);
  // An empty host becomes a null name. With AI_PASSIVE, as ListenTCP asks, getaddrinfo then gives
  // the wildcard address, so ":1984" listens on every interface.
  const int rc = getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &list.head);
  if (rc != 0) {
    if (rc == EAI_NONAME) return base::Failf("lookup {}: no such host", host);
    return base::Failf("lookup {}: {}", host, gai_strerror(rc));
  }
  return base::Ok();
}

void setNoDelayAndKeepAlive(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Used both as the idle time before the first keep-alive probe and as the gap between probes, in
  // seconds.
  const int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// A connected socket is blocking, as every other socket of ours.
Socket connectedSocket(Socket socket) {
  const int flags = fcntl(socket.fd(), F_GETFL);
  // The socket was made non-blocking for the connect in connectNext; clearing O_NONBLOCK here
  // gives callers the blocking reads and writes the rest of Socket expects.
  fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  setNoDelayAndKeepAlive(socket.fd());
  return socket;
}

}  // namespace

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Socket::ShutdownBoth() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// While a read waits with a watched peer, that peer is looked at this often.
constexpr auto kWatchInterval = std::chrono::milliseconds(500);

bool peerGone(int fd) {
  // A zero time-out makes this a check, never a wait. POLLRDHUP reports that the peer closed its
  // side; POLLHUP and POLLERR report a dead connection.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

boost::system::error_code Socket::waitReadable() const {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - Clock::now());
    if (left.count() <= 0) return boost::asio::error::timed_out;
    pollfd p{fd_, POLLIN, 0};
    // Each poll waits at most 60 seconds. When it returns with nothing or is interrupted, the loop
    // recomputes the time left (rounded up, so 0.4 ms left does not end the wait early), and a far
    // deadline is reached over several waits.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (rc < 0 && errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
    if (rc > 0) return {};
  }
}

// 0: none.
void Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  if (timeout == receiveTimeout_) return;
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs, while 0
  // turns the receive time-out off.
  const timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  receiveTimeout_ = timeout;
}

// Three ways to wait: without limits, a plain blocking read; under a
// deadline alone (the rest of a request's header, usually there already), a
// read that does not wait and then a bounded wait; with a watched peer (the
// reply to a forwarded request), a blocking read in slices of
// kWatchInterval, the peer and the deadline looked at between them, so that
// a reply that comes at once costs one system call.
size_t Socket::recvv(iovec* iov, size_t count, boost::system::error_code& ec) {
  const bool watching = watchFd_ >= 0;
  const bool bounded = readDeadline_ != Clock::time_point::max();
  while (true) {
    if (watching) {
      auto slice = kWatchInterval;
      // A slice is the watch interval, or what is left of the deadline when that is nearer. With
      // 200 ms left, one 200 ms slice runs, and the next turn finds no time and returns timed_out.
      if (bounded) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - Clock::now()));
      if (slice.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      // At least 1 ms, because a receive time-out of 0 would mean no time-out at all and a read
      // that blocks for good.
      setReceiveTimeout(std::max(slice, std::chrono::milliseconds(1)));
    }
    bool nothingThere = false;
    // Only the bounded, unwatched case reads with MSG_DONTWAIT; the watched case relies on the
    // receive time-out just set.
    const size_t n = receiveOnce(iov, count, bounded && !watching ? MSG_DONTWAIT : 0, ec, nothingThere);
    if (!nothingThere) return n;
    if (watching) {
      if (peerGone(watchFd_)) {
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
    } else if (bounded) {
      ec = waitReadable();
      if (ec) return 0;
    }
    // Otherwise a receive time-out left from ReadWithin or a watch, which
    // does not apply now.
  }
}

size_t Socket::ReadWithin(boost::asio::mutable_buffer buffer, std::chrono::milliseconds timeout,
                          boost::system::error_code& ec) {
  // Raised to 1 ms for the same reason as in recvv. The time-out stays set on the socket
  // afterwards; until ResetReceiveTimeout clears it, unbounded reads in recvv loop past the EAGAIN
  // it causes.
  setReceiveTimeout(std::max(timeout, std::chrono::milliseconds(1)));
  iovec iov{buffer.data(), buffer.size()};
  bool nothingThere = false;
  const size_t n = receiveOnce(&iov, 1, 0, ec, nothingThere);
  // EAGAIN after the receive time-out means no data came within it, so it is reported as timed_out
  // rather than as a system error.
  if (nothingThere) ec = boost::asio::error::timed_out;
  return n;
}

size_t Socket::receiveOnce(iovec* iov, size_t count, int flags, boost::system::error_code& ec, bool& nothingThere) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (true) {
    const ssize_t n = ::recvmsg(fd_, &msg, flags);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      // A zero-byte read is the peer's orderly close, which Beast expects to see as eof.
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    nothingThere = errno == EAGAIN || errno == EWOULDBLOCK;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

size_t Socket::sendv(const iovec* iov, size_t count, boost::system::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  while (true) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. The
    // count returned may be short, as write_some allows.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

base::Status Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and sends the rest
    // until all is written or an error ends it.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

std::string Socket::PeerAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return formatAddress(addr);
}

uint16_t Socket::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  // The last colon splits the port from the host, so the port never holds a colon: "[::1]:80" is
  // cut at the colon before 80, and the bracketed host then loses its brackets. An unbracketed
  // host with a colon, such as "::1:80", is refused.
  if (colon == std::string_view::npos) return base::Failf("address {}: missing port in address", address);
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return base::Failf("address {}: missing ']' in address", address);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return base::Failf("address {}: too many colons in address", address);
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return base::Ok();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Does the inverse of SplitHostPort: a host containing a colon gets brackets, so "::1" and "80"
  // give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<Socket> ListenTCP(std::string_view address) {
  std::string host, port;
  if (auto st = SplitHostPort(address, host, port); !st) return base::FailWrap("listen tcp", st.error());
  AddrInfoList list;
  if (auto st = resolve(host, port, true, list); !st) {
    return base::FailWrap(fmt::format("listen tcp {}", address), st.error());
  }
  const addrinfo* ai = list.head;
  Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (!sock.valid()) return base::Failf("listen tcp {}: socket: {}", address, errnoText(errno));
  const int one = 1;
  // SO_REUSEADDR lets a restarted server bind the port while the previous one's connections are
  // still in TIME_WAIT.
  setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return base::Failf("listen tcp {}: bind: {}", address, errnoText(errno));
  }
  if (::listen(sock.fd(), SOMAXCONN) != 0) return base::Failf("listen tcp {}: listen: {}", address, errnoText(errno));
  return sock;
}

base::Result<Socket> DialTCP(std::string_view host, std::string_view port, std::chrono::milliseconds timeout) {
  DialAttempt dial(host, port, timeout);
  while (!dial.done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(dial.deadline() - Socket::Clock::now());
    if (left.count() <= 0) {
      // Continue with no events fails the dial with ETIMEDOUT once the deadline has passed, which
      // ends the loop.
      dial.Continue(0);
      continue;
    }
    pollfd p{dial.fd(), POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) dial.ConnectFailed(errno);
    if (rc > 0) dial.Continue(p.revents);
  }
  return dial.TakeResult();
}

base::Result<std::vector<HostAddress>> LookupHost(std::string_view host, std::string_view port) {
  AddrInfoList list;
  if (auto st = resolve(host, port, false, list); !st) return std::unexpected(st.error());
  std::vector<HostAddress> addresses;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    HostAddress address;
    if (ai->ai_addrlen > sizeof address.address) continue;
    std::memcpy(&address.address, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

DialAttempt::DialAttempt(std::string_view host, std::string_view port, std::chrono::milliseconds timeout)
    : address_(JoinHostPort(host, port)) {
  auto addresses = LookupHost(host, port);
  if (!addresses) {
    result_ = base::FailWrap("dial tcp", addresses.error());
    return;
  }
  addresses_ = std::move(*addresses);
  // The deadline is taken after the lookup, so a slow resolver does not eat into the connect time.
  deadline_ = Clock::now() + timeout;
  connectNext();
}

DialAttempt::DialAttempt(std::string_view host, std::string_view port, std::vector<HostAddress> addresses,
                         Clock::time_point deadline)
    : address_(JoinHostPort(host, port)), addresses_(std::move(addresses)), deadline_(deadline) {
  connectNext();
}

void DialAttempt::connectNext() {
  // A time-out ends the dial: the next address would have no time left.
  while (next_ < addresses_.size() && error_ != ETIMEDOUT) {
    const HostAddress& address = addresses_[next_++];
    Socket socket(::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket.valid()) {
      error_ = errno;
      continue;
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      result_ = connectedSocket(std::move(socket));
      return;
    }
    // EINPROGRESS leaves the connect running; the socket is kept in connecting_ for the caller to
    // poll.
    if (errno != EINPROGRESS) {
      error_ = errno;
      continue;
    }
    connecting_ = std::move(socket);
    return;
  }
  // Reached when the addresses run out or a time-out stops the loop; the last error recorded names
  // the failure.
  fail(error_);
}

void DialAttempt::Continue(short revents) {
  if (done()) return;
  if (revents == 0) {
    // The time is up for all of the host's addresses.
    if (Clock::now() >= deadline_) fail(ETIMEDOUT);
    return;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR gives the outcome of the pending connect once poll reports the socket; 0 means it
  // connected.
  getsockopt(connecting_.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error == 0) {
    result_ = connectedSocket(std::move(connecting_));
    return;
  }
  ConnectFailed(error);
}

void DialAttempt::ConnectFailed(int error) {
  if (done()) return;
  connecting_.Close();
  error_ = error;
  connectNext();
}

void DialAttempt::fail(int error) {
  connecting_.Close();
  if (error == ETIMEDOUT) {
    result_ = base::Failf("dial tcp {}: i/o timeout", address_);
  } else {
    result_ = base::Failf("dial tcp {}: connect: {}", address_, errnoText(error));
  }
}

base::Result<Socket> DialAttempt::TakeResult() {
  // Requires done(). The result is moved out and cleared, so done() is false afterwards and a
  // second call has nothing to take.
  base::Result<Socket> result = std::move(*result_);
  result_.reset();
  return result;
}

bool IsNumericHost(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes getaddrinfo only parse the text, never asking a resolver, so success
  // means the host is an address.
  hints.ai_flags = AI_NUMERICHOST;
  AddrInfoList list;
  const std::string text(host);
  return getaddrinfo(text.c_str(), nullptr, &hints, &list.head) == 0;
}

// Accepted connections get the same socket options as dialled ones.
void PrepareAccepted(int fd) { setNoDelayAndKeepAlive(fd); }

}  // namespace net
