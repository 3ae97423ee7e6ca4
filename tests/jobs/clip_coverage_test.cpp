// What a clip holds of its event, from the pictures of the capture history:
// the spans of a file's pictures, how much of the window they fill, and
// whether that is enough for a proof.

#include "jobs/clip_coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using jobs::TimeSpan;

const base::Time t0 = base::FromLocal(2025, 3, 1, 10, 0, 0);

std::vector<double> steady(double from, double to, double step) {
  std::vector<double> times;
  for (double t = from; t <= to + 1e-9; t += step) times.push_back(t);
  return times;
}

TEST(ClipCoverage, EnoughIsHalfTheWindowAndAtLeastASecond) {
  struct Case {
    double window;
    double covered;
    bool enough;
  };
  const std::vector<Case> cases = {
      // the whole window, or half of it
      {38, 38, true},
      {10, 5, true},
      {60, 30.5, true},
      // less than half
      {10, 4.99, false},
      {60, 29, false},
      // one picture of a just-started camera in a 32-second window
      {32, 0.04, false},
      // less than a second, even of a short window
      {2, 1, true},
      {2, 0.99, false},
      {1.5, 0.9, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::CoversEnough(c.window, c.covered), c.enough) << c.covered << " of " << c.window;
  }
}

TEST(ClipCoverage, CoveredCountsTheSpansInsideTheWindowOnce) {
  struct Case {
    std::string name;
    std::vector<TimeSpan> spans;
    std::chrono::nanoseconds covered;
  };
  const base::Time from = t0 + 10s;
  const base::Time to = t0 + 40s;
  const std::vector<Case> cases = {
      {"no pictures", {}, 0s},
      {"a file across the whole window", {{t0, t0 + 60s}}, 30s},
      {"the tail of one file and the head of the next", {{t0 - 60s, t0 + 15s}, {t0 + 15s, t0 + 75s}}, 30s},
      {"pictures before the stall and after it", {{t0, t0 + 12s}, {t0 + 32s, t0 + 60s}}, 10s},
      {"overlapping spans", {{t0 + 20s, t0 + 30s}, {t0 + 25s, t0 + 35s}}, 15s},
      {"before and after the window", {{t0, t0 + 10s}, {t0 + 40s, t0 + 50s}}, 0s},
      {"the first picture one second before the end", {{t0 + 39s, t0 + 60s}}, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::CoveredWithin(c.spans, from, to), c.covered) << c.name;
  }
}

TEST(ClipCoverage, PicturesMakeSpansThatAPauseSplits) {
  struct Case {
    std::string name;
    std::vector<double> times;
    std::vector<TimeSpan> spans;
  };
  std::vector<double> stalled = steady(1.4, 5.4, 0.1);
  for (double t : steady(25.4, 30.4, 0.1)) stalled.push_back(t);
  const std::vector<Case> cases = {
      {"no pictures", {}, {}},
      {"steady pictures from a non-zero first time", steady(5.0, 15.0, 0.5), {{t0, t0 + 10s + 500ms}}},
      {"a 20-second stall", stalled, {{t0, t0 + 4s + 100ms}, {t0 + 24s, t0 + 29s + 100ms}}},
      {"one picture", {3.0}, {{t0, t0}}},
      {"pictures out of order", {0.0, 0.2, 0.1, 0.4, 0.3}, {{t0, t0 + 500ms}}},
      {"a pause of the gap itself does not split", {0.0, 2.0, 4.0}, {{t0, t0 + 6s}}},
  };
  for (const auto& c : cases) {
    const auto spans = jobs::PictureSpans(t0, c.times);
    ASSERT_EQ(spans.size(), c.spans.size()) << c.name;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_LT(std::chrono::abs(spans[i].from - c.spans[i].from), 1ms) << c.name << " span " << i;
      EXPECT_LT(std::chrono::abs(spans[i].to - c.spans[i].to), 1ms) << c.name << " span " << i;
    }
  }
}

}  // namespace
