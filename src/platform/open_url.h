#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Opens an http or https address in the user's browser (xdg-open), without
// waiting for it. Other schemes are refused.
base::Status OpenURL(const std::string& url);

}  // namespace platform
