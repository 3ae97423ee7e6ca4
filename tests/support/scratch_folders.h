#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The scratch folders whose names start with the prefix, in the run folders
// of every process in the data folder's scratch folder ("<data>/scratch/
// run-*/<prefix>*"), sorted.
std::vector<std::string> ScratchFolders(const std::filesystem::path& dataDir, const std::string& prefix);

}  // namespace testsupport
