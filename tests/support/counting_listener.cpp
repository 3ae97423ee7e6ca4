/*
 * Runs a TCP listener on a loopback address, at a port the system picks. A thread accepts each
 * connection, closes it at once and counts it in an atomic. The constructor binds and starts the
 * thread. The destructor shuts the socket down, which makes the blocked accept fail, so the thread
 * ends and can be joined before the descriptor is closed.
 */
#include "support/counting_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// A listening socket on the address and a free port; -1 when it cannot be
// made.
int listenOn(const std::string& address, int& port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0 in the zeroed storage, so bind lets the kernel choose. getsockname then
  // writes the chosen port back into the same storage.
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool parsed = false;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    parsed = ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    parsed = ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1;
    length = sizeof(sockaddr_in);
  }
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  // An unparsable address is handled like a failed bind: the socket is closed and -1 returned.
  if (!parsed || ::bind(fd, any, length) != 0 || ::listen(fd, 16) != 0 || ::getsockname(fd, any, &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

}  // namespace

CountingListener::CountingListener(std::string address) : address_(std::move(address)) {
  fd_ = listenOn(address_, port_);
  // No thread is started on failure, and the destructor's early return matches this.
  if (fd_ < 0) return;
  accepting_ = std::thread([this] {
    while (true) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // EINTR and a client that gave up before accept are passing conditions. Any other error,
        // as after shutdown, ends the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      ++accepted_;
      ::close(connection);
    }
  });
}

CountingListener::~CountingListener() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above makes the pending accept4 fail, so this join returns. The descriptor is
  // closed only after the thread has stopped using it.
  accepting_.join();
  ::close(fd_);
}

std::string CountingListener::url(std::string_view path) const {
  const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace testsupport
