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

#include <fmt/format.h>

namespace net {

namespace {

// The system's error text in lower case ("connection refused"), as error
// messages read everywhere in the system.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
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
  const int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Non-blocking connect bounded by the timeout; the socket is blocking again
// on success.
int connectWithin(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, int& err) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  Socket guard(fd);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      return -1;
    }
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        err = errno;
        return -1;
      }
      if (rc == 0) continue;
      break;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      err = soError;
      return -1;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setNoDelayAndKeepAlive(fd);
  return guard.release();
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

boost::system::error_code Socket::waitReadable() const {
  while (true) {
    int timeoutMs = -1;
    if (readDeadline_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - Clock::now());
      if (left.count() <= 0) return boost::asio::error::timed_out;
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {watchFd_, POLLRDHUP, 0}};
    const int rc = ::poll(fds, watchFd_ >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0 && errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
    if (rc <= 0) continue;
    if (fds[0].revents != 0) return {};
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return boost::asio::error::connection_aborted;
  }
}

size_t Socket::recvv(iovec* iov, size_t count, boost::system::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  const bool limited = readLimited();
  while (true) {
    const ssize_t n = ::recvmsg(fd_, &msg, limited ? MSG_DONTWAIT : 0);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ec = waitReadable();
      if (ec) return 0;
      continue;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

size_t Socket::sendv(const iovec* iov, size_t count, boost::system::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  while (true) {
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
  setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return base::Failf("listen tcp {}: bind: {}", address, errnoText(errno));
  }
  if (::listen(sock.fd(), SOMAXCONN) != 0) return base::Failf("listen tcp {}: listen: {}", address, errnoText(errno));
  return sock;
}

base::Result<Socket> DialTCP(std::string_view host, std::string_view port, std::chrono::milliseconds timeout) {
  const std::string address = JoinHostPort(host, port);
  AddrInfoList list;
  if (auto st = resolve(host, port, false, list); !st) return base::FailWrap("dial tcp", st.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = 0;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    const int fd = connectWithin(ai, deadline, err);
    if (fd >= 0) return Socket(fd);
    if (err == ETIMEDOUT) break;
  }
  if (err == ETIMEDOUT) return base::Failf("dial tcp {}: i/o timeout", address);
  return base::Failf("dial tcp {}: connect: {}", address, errnoText(err));
}

// Accepted connections get the same socket options as dialled ones.
void PrepareAccepted(int fd) { setNoDelayAndKeepAlive(fd); }

}  // namespace net
