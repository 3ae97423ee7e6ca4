#pragma once

#include <string>

#include "base/error.h"

namespace orchestrator {

// The order-code path of OrchestrateLocationEvent: the station's checks and
// gate, the cloud registration of one proof video per camera, and one
// recording event per camera.
base::Status recordOrder(const std::string& locationID, const std::string& code);

}  // namespace orchestrator
