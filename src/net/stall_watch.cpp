/*
 * A background thread sleeps until the latest Touch plus the limit; reaching that moment with no
 * newer Touch sets stalled_, requests stop and ends the thread. The destructor wakes and joins it.
 */
#include "net/stall_watch.h"

namespace net {

StallWatch::StallWatch(std::chrono::milliseconds limit)
    : limit_(limit), last_(std::chrono::steady_clock::now()), thread_([this] { watch(); }) {}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::Touch() {
  std::lock_guard lock(mu_);
  last_ = std::chrono::steady_clock::now();
}

bool StallWatch::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void StallWatch::watch() {
  std::unique_lock lock(mu_);
  while (!done_) {
    const auto deadline = last_ + limit_;
    if (std::chrono::steady_clock::now() >= deadline) {
      stalled_ = true;
      stop_.request_stop();
      return;
    }
    // Touch does not notify, so a wake at an outdated deadline just loops and recomputes it from
    // the newer last_.
    cv_.wait_until(lock, deadline);
  }
}

}  // namespace net
