#pragma once

#include <chrono>

#include "cache/memory_cache.h"

namespace cache {

inline constexpr std::chrono::minutes kAppCacheSweepPeriod{5};

// The process-wide cache. It exists from first use; its sweep only runs
// once Init has been called by the start routine.
MemoryCache& AppCache();

// Starts the sweep of AppCache every kAppCacheSweepPeriod (once per process).
void Init();

}  // namespace cache
