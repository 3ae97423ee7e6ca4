#include "support/full_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

FullListener::FullListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // A queue of one: the kernel takes in one connection beyond it, and then
  // no more.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  while (!full() && fillers_.size() < kMaxFillers) {
    auto filler = net::DialTCP("127.0.0.1", std::to_string(port_), std::chrono::seconds(5));
    if (!filler) break;
    fillers_.push_back(std::move(*filler));
  }
}

FullListener::~FullListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool FullListener::full() const {
  // For a listening socket the kernel reports the accept queue's length as
  // the unacknowledged count and its limit as the selectively acknowledged.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

size_t FullListener::HangingConnects() const {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", the
  // addresses as hex "IP:PORT", state 02 = SYN_SENT.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  size_t count = 0;
  char port[5];
  std::snprintf(port, sizeof port, "%04X", port_);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.ends_with(std::string(":") + port)) ++count;
  }
  return count;
}

}  // namespace testsupport
