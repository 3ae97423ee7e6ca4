/*
 * Process-wide cache made on first AppCache call; Init starts its sweep.
 */
#include "cache/cache.h"

namespace cache {

MemoryCache& AppCache() {
  static MemoryCache appCache;
  return appCache;
}

void Init() { AppCache().StartSweep(kAppCacheSweepPeriod); }

}  // namespace cache
