#pragma once

#include "app/log.h"

namespace video {

// The module's logger (mod=video).
const app::Logger& log();

}  // namespace video
