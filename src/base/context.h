#pragma once

// What bounds one call to a peer besides its own time-out: a deadline and a
// stop request, both optional. A call ends at whichever comes first.

#include <chrono>
#include <optional>
#include <stop_token>

namespace base {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  // No deadline, no stop.
  static Context Background() { return {}; }
  static Context WithTimeout(Clock::duration timeout, std::stop_token stop = {}) {
    return Context{Clock::now() + timeout, std::move(stop)};
  }

  // The time left before the deadline (zero when it has passed); none
  // without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!deadline) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
};

}  // namespace base
