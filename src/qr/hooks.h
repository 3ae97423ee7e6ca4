#pragma once

// What code reading reaches above it. Written once during start-up, before
// any capture starts, then only read; an empty hook is skipped.

#include <functional>
#include <string>

#include "base/error.h"

namespace qr {

// The road of a code read at a station: the orchestrator's
// OrchestrateLocationEvent (station id, code), installed by its Init. Called
// from a capture's frame task for the capture's pictures and from a task of
// its own for the webcam worker's, with no lock held. Its error is the
// orchestrator's to report.
inline std::function<base::Status(const std::string& locationID, const std::string& code)>
    OrchestrateLocationEventHook;

}  // namespace qr
