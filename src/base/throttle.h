#pragma once

// Lets an event through once per interval for each key and counts the ones
// held back in between, so that one log line can stand for a flood of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace base {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // At most maxKeys keys are remembered; beyond them the key let through
  // longest ago is forgotten.
  explicit Throttle(Clock::duration interval, size_t maxKeys = 64);

  // Whether the key's event may go through at `now`. When it may, heldBack
  // (if given) is set to how many of the key's events were held back since
  // the last one that went through.
  bool Allow(const std::string& key, Clock::time_point now, uint64_t* heldBack = nullptr);

 private:
  struct Entry {
    Clock::time_point last;
    uint64_t heldBack = 0;
  };

  const Clock::duration interval_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace base
