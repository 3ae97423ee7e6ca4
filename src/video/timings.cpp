/*
 * Holds one guarded, default-built VideoTimings that readers get by value and tests replace whole.
 */
#include "video/timings.h"

#include "base/guarded.h"

namespace video {

namespace {

base::Guarded<VideoTimings> timings;

}  // namespace

VideoTimings CurrentVideoTimings() { return timings.Get(); }

void SetVideoTimings(VideoTimings replacement) { timings.Set(replacement); }

}  // namespace video
