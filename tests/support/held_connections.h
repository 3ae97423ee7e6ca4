#pragma once

// Connections that a test opens and holds the way a hostile local program
// would: each sends its bytes and then stays open until the test lets it go
// or the server ends it.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

class HeldConnections {
 public:
  explicit HeldConnections(int port) : port_(port) {}
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Opens n more connections, each sending `bytes` at once; returns how many
  // could connect.
  size_t Open(size_t n, const std::string& bytes);
  // Sends the bytes on every connection still open; returns on how many they
  // went out.
  size_t SendToAll(const std::string& bytes);
  // The status of the reply each connection has received (0: none), waiting
  // up to `wait` in all for those that have none yet.
  std::vector<int> Statuses(std::chrono::milliseconds wait);
  // How many connections the server has closed.
  size_t Closed();
  // Closes every connection.
  void Release();
  size_t size() const { return held_.size(); }

 private:
  struct Held {
    int fd = -1;
    std::string received;
    bool closed = false;
  };
  // Takes what has arrived on the connection without waiting.
  void take(Held& held);

  int port_;
  std::vector<Held> held_;
};

}  // namespace testsupport
