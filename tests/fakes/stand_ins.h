#pragma once

#include <filesystem>
#include <string>

namespace fakes {

// Copies the stand-in program tests/fakes/bin/<name> (ffplay, zenity,
// xdg-open, pactl) into folder, executable, and returns its path.
std::filesystem::path InstallStandIn(const std::string& name, const std::filesystem::path& folder);

}  // namespace fakes
