#pragma once

// Lets events through a few times per interval for each key (once, unless
// told otherwise) and counts the ones held back in between, so that one log
// line can stand for a flood of them.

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
  // longest ago is forgotten. A key's interval starts with the first event
  // let through; perInterval events go through in it.
  explicit Throttle(Clock::duration interval, size_t maxKeys = 64, size_t perInterval = 1);

  // Whether the key's event may go through at `now`. When it may, heldBack
  // (if given) is set to how many of the key's events were held back since
  // the last one that went through.
  bool Allow(const std::string& key, Clock::time_point now, uint64_t* heldBack = nullptr);

 private:
  struct Entry {
    Clock::time_point last;  // the start of the key's interval
    size_t passed = 1;       // events let through in it
    uint64_t heldBack = 0;
  };

  const Clock::duration interval_;
  const size_t maxKeys_;
  const size_t perInterval_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace base
