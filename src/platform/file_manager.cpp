#include "platform/file_manager.h"

#include "platform/process.h"

namespace platform {

base::Status OpenFolder(const std::string& folder) { return StartDetached({"xdg-open", folder}); }

}  // namespace platform
