#pragma once

#include "app/log.h"

namespace printer {

// The module's logger (its lines carry mod=printer). Never destroyed: the
// module's tasks log for as long as the process runs, also while it exits.
const app::Logger& moduleLog();

}  // namespace printer
