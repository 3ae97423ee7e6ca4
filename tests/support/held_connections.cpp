/*
 * Keeps raw loopback connections to a port, each with the bytes received so far and whether it has
 * ended. Each public call first drains arrived bytes without blocking through take, then acts.
 * SendToAll sends without waiting, Statuses polls under one shared deadline until each has a
 * status line, and Closed counts ended connections. Release closes every descriptor and forgets
 * them.
 */
#include "support/held_connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/http_client.h"

namespace testsupport {

HeldConnections::~HeldConnections() { Release(); }

size_t HeldConnections::Open(size_t n, const std::string& bytes) {
  size_t opened = 0;
  for (size_t i = 0; i < n; ++i) {
    const int fd = ConnectLoopback(port_);
    // A failed connect is skipped, so the count returned can be below n.
    if (fd < 0) continue;
    held_.push_back(Held{fd, "", false});
    ++opened;
    // A short or failed first send marks the connection closed. It is still held and counted as
    // opened.
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      held_.back().closed = true;
    }
  }
  return opened;
}

size_t HeldConnections::SendToAll(const std::string& bytes) {
  size_t sent = 0;
  for (Held& held : held_) {
    // Draining first detects a peer that has already closed, so no send is tried on it.
    take(held);
    if (held.closed) continue;
    // A send that would block, or is short, marks the connection closed. MSG_NOSIGNAL turns a
    // reset peer into an error instead of SIGPIPE.
    if (::send(held.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(bytes.size())) {
      ++sent;
    } else {
      held.closed = true;
    }
  }
  return sent;
}

std::vector<int> HeldConnections::Statuses(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<int> statuses;
  for (Held& held : held_) {
    // Twelve bytes cover "HTTP/1.1 200", enough for the code at offsets 9 to 11. The deadline is
    // shared, so later connections get only the time earlier ones left.
    while (held.received.size() < 12 && !held.closed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{held.fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      take(held);
    }
    // "HTTP/1.1 404 Not Found" gives 404. A reply that is too short or does not start with
    // "HTTP/1." gives 0.
    statuses.push_back(held.received.starts_with("HTTP/1.") && held.received.size() >= 12
                           ? std::atoi(held.received.substr(9, 3).c_str())
                           : 0);
  }
  return statuses;
}

size_t HeldConnections::Closed() {
  size_t closed = 0;
  for (Held& held : held_) {
    take(held);
    closed += held.closed;
  }
  return closed;
}

void HeldConnections::Release() {
  for (Held& held : held_) ::close(held.fd);
  held_.clear();
}

void HeldConnections::take(Held& held) {
  char buffer[4096];
  while (!held.closed) {
    const ssize_t n = ::recv(held.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      held.received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN means nothing more has arrived for now. A recv of 0 (the peer closed) or any other
    // error marks the connection closed, which ends the loop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    held.closed = true;
  }
}

}  // namespace testsupport
