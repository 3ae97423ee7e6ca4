/*
 * Per-key rate limit under one mutex: Allow lets a key's events through until perInterval of them
 * have passed in its current interval, counts later ones, and on the first event after the
 * interval reports that count and starts a new interval at now. With interval 10s and perInterval
 * 1, events at 0, 3, 4 and 12 seconds go through, are held, are held, then go through reporting 2.
 */
#include "base/throttle.h"

#include <algorithm>

namespace base {

Throttle::Throttle(Clock::duration interval, size_t maxKeys, size_t perInterval)
    : interval_(interval), maxKeys_(std::max<size_t>(1, maxKeys)), perInterval_(std::max<size_t>(1, perInterval)) {}

bool Throttle::Allow(const std::string& key, Clock::time_point now, uint64_t* heldBack) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& entry = it->second;
    if (now - entry.last < interval_) {
      if (entry.passed < perInterval_) {
        ++entry.passed;
        if (heldBack != nullptr) *heldBack = 0;
        return true;
      }
      ++entry.heldBack;
      return false;
    }
    if (heldBack != nullptr) *heldBack = entry.heldBack;
    entry = Entry{now, 1, 0};
    return true;
  }
  // A new key at the limit evicts the key whose interval began earliest.
  if (entries_.size() >= maxKeys_) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
  entries_.emplace(key, Entry{now, 1, 0});
  if (heldBack != nullptr) *heldBack = 0;
  return true;
}

}  // namespace base
