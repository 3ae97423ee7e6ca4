#pragma once

// What the printing benchmarks set up alike: user folders of their own, the
// printing tools unpacked from the archive this build packs, and the label
// they print.

#include <filesystem>

#include "base/error.h"

namespace benchprint {

// Points the cache and temporary folders into the folder and unpacks the
// printing tools archive (KIVANDOR_PRINT_TOOLS_ARCHIVE) into the tools
// folder there.
base::Status InstallTools(const std::filesystem::path& folder);

// A 3-page 4x6 in label drawn by Ghostscript: each page light grey on its
// left half, mid grey on its right, with the word "LABEL".
bool WriteLabel(const std::filesystem::path& path);

}  // namespace benchprint
