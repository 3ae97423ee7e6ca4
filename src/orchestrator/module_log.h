#pragma once

#include "app/log.h"

namespace orchestrator {

// The module's logger (mod=orchestrator).
const app::Logger& log();

}  // namespace orchestrator
