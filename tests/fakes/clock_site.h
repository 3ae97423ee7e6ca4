#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"

namespace fakes {

// The maker's site as the clock check meets it: answers HEAD with a Date
// header shifted by a chosen amount, after a chosen delay.
class ClockServer {
 public:
  ClockServer();
  ~ClockServer();
  ClockServer(const ClockServer&) = delete;
  ClockServer& operator=(const ClockServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }
  void answer(std::chrono::seconds shift, int status = 200,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::vector<std::string> targets() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::chrono::seconds shift_{0};
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  net::Server server_;
  std::thread thread_;
};

}  // namespace fakes
