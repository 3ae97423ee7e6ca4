#pragma once

// The update archive that is handed to the launcher.

#include <string>

#include "base/error.h"

namespace tools {

// "Kivandor.zip" in the temporary folder.
std::string updateArchivePath();

// A new private (0700) folder in the temporary folder for one update's
// archive and hand-off script, so that no other user can swap them before
// the launcher has checked and installed the archive.
base::Result<std::string> MakeUpdateFolder();

// Removes what a previous run left behind: the archive in the temporary
// folder and our own update folders there.
void cleanupStaleUpdateZip();

}  // namespace tools
