#pragma once

// Handing a checked update archive to the launcher: a small script, started
// detached, waits until this process has ended and runs the launcher on the
// archive; the process then ends without its exit routine.

#include <optional>
#include <string>

namespace update {

// The launcher: "Kivandor/Launcher" under the folders named by the
// variables ProgramFiles(x86) and ProgramFiles, then "Launcher" in the
// installation folder; the first that exists.
std::optional<std::string> findLauncher();

// The script that runs the launcher on the archive in the private update
// folder and removes the folder afterwards.
std::string handOffScript(const std::string& launcher, const std::string& folder);

// After the hand-off delay: finds the launcher, writes the script in the
// update folder, stops the service (HandOffHook), starts the script and ends
// the process. Without a launcher, or when the script cannot be written, it
// logs and returns: the service keeps running and the next start removes
// the archive. A script that cannot be started once the service stopped
// ends the process with code 1.
void triggerUpdateRestart(const std::string& folder);

}  // namespace update
