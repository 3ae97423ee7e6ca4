#include "tools/tools.h"

#include "api/api.h"
#include "tools/lib_check.h"

namespace tools {

void Init() { api::HandleFunc("api/config/lib-check", checkFFmpegHandler); }

}  // namespace tools
