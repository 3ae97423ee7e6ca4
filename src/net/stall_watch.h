#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace net {

// Cancels a download when no byte arrived for the limit: pass token() as
// the request's stop token and Touch() on every piece received. A request
// it ended fails with "context canceled" and stalled() tells why.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void Touch();
  std::stop_token token() const { return stop_.get_token(); }
  bool stalled() const;

 private:
  void watch();

  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
  bool stalled_ = false;
  std::stop_source stop_;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace net
