/*
 * Holds the replaceable clock behind a guard; each reader copies the current Clock once and falls
 * back to the system or steady clock when its function is empty.
 */
#include "app/clock.h"

#include "base/guarded.h"

namespace app {

namespace {

base::Guarded<Clock> clock;

}  // namespace

base::Time Now() {
  const Clock current = clock.Get();
  return current.now ? current.now() : base::Now();
}

std::chrono::steady_clock::time_point SteadyNow() {
  const Clock current = clock.Get();
  return current.steadyNow ? current.steadyNow() : std::chrono::steady_clock::now();
}

void SetClock(Clock replacement) { clock.Set(std::move(replacement)); }

}  // namespace app
