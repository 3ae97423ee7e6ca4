// The code rules of one camera: what is shown to subscribers and what is
// acted on, with the times given by the test.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qr/sightings.h"

namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;
  std::string code;
  bool report;
  bool act;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

TEST(Sightings, CodeHeldInViewIsActedOnOnceAndReportedAboutOnceASecond) {
  const base::Time start = base::Now();
  const std::vector<Scenario> scenarios = {
      {"a label left in view acts once while it is shown every second or so",
       {{0ms, "A", true, true},
        {333ms, "A", false, false},
        {1000ms, "A", false, false},  // not more than a second since it was shown
        {1001ms, "A", true, false},
        {1800ms, "A", false, false},
        {2002ms, "A", true, false},
        {3500ms, "A", true, false},
        {5000ms, "A", true, false},
        {6900ms, "A", true, false}}},
      {"taken away for two seconds, it acts again",
       {{0ms, "A", true, true}, {1500ms, "A", true, false}, {3499ms, "A", true, false}, {5499ms, "A", true, true}}},
      {"taken away for less than two seconds, it does not",
       {{0ms, "A", true, true}, {1999ms, "A", true, false}}},
      {"different codes act at once, and each is remembered on its own",
       {{0ms, "A", true, true},
        {300ms, "B", true, true},
        {600ms, "A", true, false},  // two labels in view that the reader takes in turn
        {900ms, "B", true, false},
        {3000ms, "C", true, true},
        {3100ms, "A", true, true}}},
      {"a clock that went back counts as a long time",
       {{5000ms, "A", true, true}, {1000ms, "A", true, true}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    qr::CodeSightings sightings;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.code + " at " + std::to_string(step.at.count()) + "ms");
      const qr::Sighting sighting = sightings.Seen(step.code, start + step.at);
      EXPECT_EQ(sighting.report, step.report);
      EXPECT_EQ(sighting.act, step.act);
    }
  }
}

TEST(Sightings, TimeSpentActingCountsAsInView) {
  const base::Time start = base::Now();
  qr::CodeSightings sightings;
  EXPECT_TRUE(sightings.Seen("A", start).act);
  // Acting took 5 seconds, during which no picture was read.
  sightings.StillInView("A", start + 5s);
  EXPECT_FALSE(sightings.Seen("A", start + 5200ms).act);
  EXPECT_TRUE(sightings.Seen("A", start + 7200ms).act);
}

}  // namespace
