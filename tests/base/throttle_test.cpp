// How many events a throttle lets through, and what it says of the rest.

#include "base/throttle.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = base::Throttle::Clock;

TEST(Throttle, LetsAFewThroughEachIntervalAndCountsTheRest) {
  struct Case {
    size_t perInterval;
    int passedInTheFirstInterval;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.perInterval);
    base::Throttle throttle(10s, 4, c.perInterval);
    const Clock::time_point start{};
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += throttle.Allow("flood", start + std::chrono::milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(passed, c.passedInTheFirstInterval);
    // Another key has an interval of its own.
    EXPECT_TRUE(throttle.Allow("other", start + 1s));

    uint64_t heldBack = 99;
    EXPECT_FALSE(throttle.Allow("flood", start + 9s, &heldBack));
    EXPECT_TRUE(throttle.Allow("flood", start + 10s, &heldBack));
    EXPECT_EQ(heldBack, 10u - c.passedInTheFirstInterval + 1);
  }
}

}  // namespace
