#pragma once

// The update archive that is handed to the launcher.

#include <string>

namespace media {

// "Kivandor.zip" in the temporary folder.
std::string updateArchivePath();

// Removes an archive that a previous run left behind.
void cleanupStaleUpdateZip();

}  // namespace media
