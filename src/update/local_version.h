#pragma once

#include <string>

namespace update {

// The installed version: the first readable one of "version.txt",
// "dist/version.txt" and "../version.txt" in the working folder (the
// launcher starts the service in the installation folder, where it writes
// "version.txt"), blanks around it removed; "unknown" when none can be read.
std::string localVersion();

}  // namespace update
