#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/clock.h"

namespace testsupport {

// The service's steady clock, moved only by the test while it lives.
class HandClock {
 public:
  HandClock() {
    app::Clock clock;
    clock.steadyNow = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
    };
    app::SetClock(clock);
  }
  ~HandClock() { app::SetClock({}); }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  void Advance(std::chrono::milliseconds by) { nowMs_ += by.count(); }

 private:
  std::atomic<int64_t> nowMs_{1'000'000};
};

}  // namespace testsupport
