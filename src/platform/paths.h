#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// True when path lies strictly below folder: both are made absolute and
// canonical (symbolic links of their existing parts resolved, "." and ".."
// removed), then the folder's components must be a leading run of the
// path's components. "/data/v2" is not inside "/data/v", a link under the
// folder that points elsewhere is not inside it, and the folder itself is
// not inside itself. An empty path or folder, or one that cannot be
// resolved, is never inside.
bool IsPathInside(const std::string& path, const std::string& folder);
// The same test for paths that are already absolute and canonical: nothing
// is resolved, only the components compared.
bool IsResolvedPathInside(const std::filesystem::path& resolvedPath, const std::filesystem::path& resolvedFolder);

// True for a name that can only name a file in the folder it is joined to:
// not empty, not "." or "..", and without '/', '\\' or a drive colon.
bool IsPlainFileName(const std::string& name);

}  // namespace platform
