/*
 * Applies one camera's code rules. Each reading first forgets the codes not seen within
 * kOutOfViewGap, then decides whether to report and whether to act from what remains and from the
 * last report.
 */
#include "qr/sightings.h"

#include <iterator>

namespace qr {

namespace {

bool longerAgoThan(base::Time then, base::Time now, std::chrono::nanoseconds span, bool inclusive) {
  const auto elapsed = now - then;
  if (elapsed < std::chrono::nanoseconds::zero()) return true;
  return inclusive ? elapsed >= span : elapsed > span;
}

}  // namespace

void CodeSightings::forgetOutOfView(base::Time at) {
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    // An elapsed time of exactly two seconds, or a negative one, already counts as out of view.
    it = longerAgoThan(it->second, at, kOutOfViewGap, true) ? lastSeen_.erase(it) : std::next(it);
  }
}

Sighting CodeSightings::Seen(const std::string& code, base::Time at) {
  forgetOutOfView(at);
  Sighting sighting;
  sighting.act = !lastSeen_.contains(code);
  // Example: code A seen at 0 s is acted on and reported; at 0.5 s nothing happens; at 1.5 s it is
  // reported only, since 1.5 s is more than 1 s.
  sighting.report = sighting.act || code != lastReported_ ||
                    longerAgoThan(lastReportedAt_, at, kRepeatReportAfter, false);
  lastSeen_[code] = at;
  if (sighting.report) {
    lastReported_ = code;
    lastReportedAt_ = at;
  }
  return sighting;
}

void CodeSightings::StillInView(const std::string& code, base::Time at) {
  forgetOutOfView(at);
  lastSeen_[code] = at;
}

}  // namespace qr
