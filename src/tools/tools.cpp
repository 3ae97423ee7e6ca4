/*
 * Registers the lib-check route for every HTTP method.
 */
#include "tools/tools.h"

#include "api/route_table.h"
#include "tools/lib_check.h"

namespace tools {

void Init() { api::HandleRoutes({{"/api/config/lib-check", api::anyMethod(), checkFFmpegHandler}}); }

}  // namespace tools
