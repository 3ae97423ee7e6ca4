#pragma once

// How much of its event a clip holds, told from the pictures in the capture
// history rather than from the files' names and write times: a segment whose
// camera stalled is still written to (or is closed long after its last
// picture), and a just-started capture opens its first segment seconds after
// its process runs.
//
// Pictures of one file (PictureSpans), from the presentation times of its
// video packets, placed from the file's start on:
//   consecutive pictures at most kPictureGap apart     one span
//   a longer pause                                      the span ends; the next picture starts another
//   each span's end                                     its last picture + the usual interval between pictures
// Enough of the event (CoversEnough), the window being the event with its
// margins (ending where the capture stopped, when the service stopped it
// after the event's end and before the window's) and covered the part of it
// that the pictures fill:
//   covered < kLeastCoveredSeconds (1 s)                not enough
//   covered < half the window                           not enough
//   otherwise                                           enough

#include <chrono>
#include <vector>

#include "base/time.h"

namespace jobs {

inline constexpr std::chrono::seconds kPictureGap{2};
inline constexpr double kLeastCoveredSeconds = 1.0;

struct TimeSpan {
  base::Time from;
  base::Time to;
  bool operator==(const TimeSpan&) const = default;
};

// The spans of a file that began at fileStart and holds pictures at these
// presentation times (seconds, in file order).
std::vector<TimeSpan> PictureSpans(base::Time fileStart, const std::vector<double>& presentationSeconds);

// How long the spans (which may overlap) fill of [from, to).
std::chrono::nanoseconds CoveredWithin(std::vector<TimeSpan> spans, base::Time from, base::Time to);

bool CoversEnough(double windowSeconds, double coveredSeconds);

}  // namespace jobs
