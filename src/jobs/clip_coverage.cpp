/*
 * Computes how much of an event a file's pictures cover, using plain functions with no shared
 * state. PictureSpans sorts the presentation times, splits them at each pause longer than
 * kPictureGap, and extends each span by the file's usual picture interval. CoveredWithin clips a
 * set of spans to a window and adds up their union. CoversEnough applies the two thresholds to the
 * result.
 */
#include "jobs/clip_coverage.h"

#include <algorithm>

namespace jobs {

namespace {

// The interval that ends a span after its last picture: the usual (median)
// interval of the file, never more than the gap that splits spans.
std::chrono::nanoseconds usualInterval(const std::vector<double>& times) {
  // Only strictly increasing steps count, so repeated times do not pull the median to zero: 0,
  // 0.04, 0.08, 0.08 give steps 0.04 and 0.04.
  std::vector<double> steps;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  // With one picture, or with every time equal, the tail is zero and each span ends at its last
  // picture.
  if (steps.empty()) return {};
  // For an even count this takes the upper middle step: the sorted steps 1, 2, 3, 4 give 3.
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const auto median = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(steps[steps.size() / 2]));
  return std::min<std::chrono::nanoseconds>(median, kPictureGap);
}

std::chrono::nanoseconds seconds(double value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

}  // namespace

std::vector<TimeSpan> PictureSpans(base::Time fileStart, const std::vector<double>& presentationSeconds) {
  std::vector<double> times = presentationSeconds;
  // Pictures come in decoding order; B-frames put some out of order.
  std::sort(times.begin(), times.end());
  std::vector<TimeSpan> spans;
  if (times.empty()) return spans;
  const std::chrono::nanoseconds tail = usualInterval(times);
  const double first = times.front();
  // The first picture is placed at fileStart, whatever its own time: with times starting at 1.4,
  // time 1.4 maps to fileStart.
  auto at = [&](double time) { return fileStart + seconds(time - first); };
  double spanStart = first;
  // The loop runs one step past the last time so that the final span is closed.
  for (size_t i = 1; i <= times.size(); ++i) {
    const bool last = i == times.size();
    // A step of exactly kPictureGap stays inside the span. Times 0, 0.5, 1, 4 have a tail of 0.5
    // and give the spans [0, 1.5) and [4, 4.5).
    if (!last && seconds(times[i] - times[i - 1]) <= kPictureGap) continue;
    spans.push_back({at(spanStart), at(times[i - 1]) + tail});
    if (!last) spanStart = times[i];
  }
  return spans;
}

// Example: window [0, 10) with spans [1, 4), [3, 6), [8, 12) clips to [1, 4), [3, 6), [8, 10); the
// sweep then counts 3 + 2 + 2 = 7 s, with the overlap counted only once.
std::chrono::nanoseconds CoveredWithin(std::vector<TimeSpan> spans, base::Time from, base::Time to) {
  std::vector<TimeSpan> inside;
  for (const TimeSpan& span : spans) {
    const base::Time a = std::max(span.from, from);
    const base::Time b = std::min(span.to, to);
    // Spans outside the window, or reduced to nothing by it, are dropped.
    if (a < b) inside.push_back({a, b});
  }
  std::sort(inside.begin(), inside.end(), [](const TimeSpan& x, const TimeSpan& y) { return x.from < y.from; });
  std::chrono::nanoseconds covered{};
  base::Time reached = from;
  for (const TimeSpan& span : inside) {
    const base::Time a = std::max(span.from, reached);
    if (span.to > a) covered += span.to - a;
    reached = std::max(reached, span.to);
  }
  return covered;
}

bool CoversEnough(double windowSeconds, double coveredSeconds) {
  // Both thresholds must hold: a 10 s window needs at least 5 s of cover, and a 1.5 s window needs
  // at least 1 s rather than 0.75 s.
  return coveredSeconds >= kLeastCoveredSeconds && coveredSeconds >= windowSeconds / 2;
}

}  // namespace jobs
