#include "jobs/clip_extraction.h"

namespace jobs {

// The cut itself is not built yet: an ended event's job stays "EXTRACTING"
// until it is.
void extractAndQueueEventClip(std::shared_ptr<models::ActiveEvent> /*event*/, base::Time /*endTime*/) {}

}  // namespace jobs
