#pragma once

#include <string>
#include <vector>

#include "app/log.h"

namespace manager {

// Only processes of our own user that run the named program are ever ended,
// each logged with its pid and program file.

// Ends a stale instance of this service that still holds local TCP port 1984.
void killMainAppPort(const app::Logger& log);

// Ends every running copy of the streaming server's program files.
void killOldWorkers(const std::vector<std::string>& programs, const app::Logger& log);

}  // namespace manager
