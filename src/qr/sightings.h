#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/time.h"

namespace qr {

// A code held in view is shown to subscribers again after this much time.
inline constexpr std::chrono::seconds kRepeatReportAfter{1};
// A code is acted on again only after it was out of view this long.
inline constexpr std::chrono::seconds kOutOfViewGap{2};

// What becomes of one reading of a code.
struct Sighting {
  bool report = false;  // shown to the camera's subscribers, looked up at the stations
  bool act = false;     // handed to the station's code road
};

// The code rules of one camera. A code is reported when it differs from the
// last one reported, or when that was more than kRepeatReportAfter ago, so a
// code held in view is shown about once a second. It is acted on only when
// it was not seen during the last kOutOfViewGap: a label left under the
// camera starts a recording once, and acts again only after it was taken
// away and shown anew (a recording's stop can therefore hold). A clock that
// went backwards counts as a long time.
class CodeSightings {
 public:
  Sighting Seen(const std::string& code, base::Time at);
  // The code stayed in view until this time although no picture was read
  // (reading waited while the code was acted on).
  void StillInView(const std::string& code, base::Time at);

 private:
  void forgetOutOfView(base::Time at);

  std::string lastReported_;
  base::Time lastReportedAt_;
  std::map<std::string, base::Time> lastSeen_;  // only codes seen within kOutOfViewGap
};

}  // namespace qr
