#pragma once

#include <string>

namespace platform {

// True when path lies strictly below folder: both are made absolute and
// canonical (symbolic links of their existing parts resolved, "." and ".."
// removed), then the folder's components must be a leading run of the
// path's components. "/data/v2" is not inside "/data/v", a link under the
// folder that points elsewhere is not inside it, and the folder itself is
// not inside itself. An empty path or folder, or one that cannot be
// resolved, is never inside.
bool IsPathInside(const std::string& path, const std::string& folder);

}  // namespace platform
