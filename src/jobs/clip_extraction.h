#pragma once

// The cut of an ended event's clip from its camera's capture history.

#include <memory>

#include "base/time.h"
#include "models/active_event.h"

namespace jobs {

// Cuts the clip of the event up to the end time and hands it on, reporting
// every step through the event's job. Runs in a task of its own; the job's
// status is its outcome.
void extractAndQueueEventClip(std::shared_ptr<models::ActiveEvent> event, base::Time endTime);

}  // namespace jobs
