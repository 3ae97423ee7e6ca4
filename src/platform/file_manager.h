#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Shows a folder in the desktop's file manager (xdg-open), without waiting.
base::Status OpenFolder(const std::string& folder);

}  // namespace platform
