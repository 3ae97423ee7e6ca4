/*
 * Type-erased expiring cache: the Set and Get templates funnel into store and lookup, which keep
 * values as shared_ptr<const void> tagged with the stored type's type_index, so a Get for another
 * type yields null. items_ sits behind a shared mutex that lookup and Len share while store and
 * ClearExpired take it alone. sweepMu_ guards only the sweeper handle, which StartSweep fills and
 * StopSweep or the destructor moves out and joins.
 */
#include "cache/memory_cache.h"

#include <condition_variable>
#include <stop_token>
#include <vector>

namespace cache {

MemoryCache::MemoryCache(Clock clock) : clock_(std::move(clock)) {}

// The sweep task calls ClearExpired on this object, so it is stopped before any member goes.
MemoryCache::~MemoryCache() { StopSweep(); }

void MemoryCache::store(std::string key, std::shared_ptr<const void> value, std::type_index type,
                        std::chrono::nanoseconds ttl) {
  base::Time expiration{};
  if (ttl > std::chrono::nanoseconds::zero()) expiration = clock_() + ttl;
  std::unique_lock lock(mu_);
  items_.insert_or_assign(std::move(key), Item{std::move(value), type, expiration});
}

std::shared_ptr<const void> MemoryCache::lookup(std::string_view key, std::type_index type) const {
  base::Time now = clock_();
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  const Item& item = it->second;
  // An item whose expiry equals now is still returned, matching ClearExpired, which removes only
  // expiries strictly before now.
  if (!base::IsZero(item.expiration) && now > item.expiration) return nullptr;
  if (item.type != type) return nullptr;
  return item.value;
}

void MemoryCache::ClearExpired() {
  base::Time now = clock_();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [now](const auto& entry) {
    base::Time expiration = entry.second.expiration;
    return !base::IsZero(expiration) && expiration < now;
  });
}

size_t MemoryCache::Len() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

void MemoryCache::StartSweep(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(sweepMu_);
  if (sweeper_.joinable()) return;
  sweeper_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    std::unique_lock waitLock(waitMu);
    // The predicate never holds, so wait_for returns false both on timeout and on a stop request;
    // the explicit stop check is what ends the loop.
    while (!wake.wait_for(waitLock, stop, period, [] { return false; }) && !stop.stop_requested()) {
      ClearExpired();
    }
  });
}

void MemoryCache::StopSweep() {
  std::jthread sweeper;
  {
    std::lock_guard lock(sweepMu_);
    // The handle is moved out under sweepMu_, so the join by its destructor happens after that
    // lock is released.
    sweeper = std::move(sweeper_);
  }
  // The jthread's end asks the task to stop and joins it.
}

std::unique_ptr<MemoryCache> New(std::chrono::nanoseconds sweepPeriod, Clock clock) {
  auto cache = std::make_unique<MemoryCache>(std::move(clock));
  cache->StartSweep(sweepPeriod);
  return cache;
}

}  // namespace cache
