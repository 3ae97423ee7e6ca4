#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "base/time.h"

namespace cache {

// Where a cache reads the current time; tests pass a fake one.
using Clock = std::function<base::Time()>;

// A map from text keys to shared values, each with an optional expiry.
// Values are held by shared pointer and handed out as such, never copied:
// whoever stores a record stores its own copy and must not change it after.
class MemoryCache {
 public:
  explicit MemoryCache(Clock clock = base::Now);
  ~MemoryCache();
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // Stores or replaces the item; a time to live above zero sets the expiry
  // to now plus that span, zero or less stores it without expiry.
  template <class T>
  void Set(std::string key, std::shared_ptr<T> value, std::chrono::nanoseconds ttl) {
    store(std::move(key), std::shared_ptr<const void>(std::move(value)), typeid(std::remove_const_t<T>), ttl);
  }

  // The value when the key is present, not expired and holds a T; null
  // otherwise. An expired item is left in place for the sweep.
  template <class T>
  std::shared_ptr<const T> Get(std::string_view key) const {
    return std::static_pointer_cast<const T>(lookup(key, typeid(std::remove_const_t<T>)));
  }

  // Removes every item whose expiry is set and lies in the past.
  void ClearExpired();

  // Items held, expired ones included.
  size_t Len() const;

  // Runs ClearExpired every period in a task of its own until StopSweep or
  // the cache's end. A period of zero or less starts nothing; a second call
  // while a sweep runs does nothing.
  void StartSweep(std::chrono::nanoseconds period);
  void StopSweep();

 private:
  struct Item {
    std::shared_ptr<const void> value;
    std::type_index type;
    base::Time expiration;  // the zero time: never expires
  };

  void store(std::string key, std::shared_ptr<const void> value, std::type_index type, std::chrono::nanoseconds ttl);
  std::shared_ptr<const void> lookup(std::string_view key, std::type_index type) const;

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Item, std::less<>> items_;

  std::mutex sweepMu_;
  std::jthread sweeper_;
};

// An empty cache; when the sweep period is above zero its sweep task is
// started at once.
std::unique_ptr<MemoryCache> New(std::chrono::nanoseconds sweepPeriod, Clock clock = base::Now);

}  // namespace cache
