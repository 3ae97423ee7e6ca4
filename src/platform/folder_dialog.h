#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// Asks the operator to choose a folder with the desktop's folder dialog
// (zenity). Returns the chosen folder, or nullopt when the operator
// cancelled; fails when no dialog can be shown (no zenity, no graphical
// session) or the dialog failed.
base::Result<std::optional<std::string>> ChooseFolder(const std::string& title);

}  // namespace platform
