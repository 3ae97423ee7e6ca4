#pragma once

// A TCP port that only counts the connections made to it: the target a
// refused download must never reach. Each connection is closed at once.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

class CountingListener {
 public:
  // On "127.0.0.1" or "::1", at a port of the system's choice; listening()
  // tells whether the address could be bound (a machine without IPv6 has no
  // ::1).
  explicit CountingListener(std::string address = "127.0.0.1");
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" or "http://[::1]:<port><path>".
  std::string url(std::string_view path) const;
  size_t accepted() const { return accepted_.load(); }

 private:
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::thread accepting_;
};

}  // namespace testsupport
