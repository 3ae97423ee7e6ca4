#pragma once

#include <string>

#include "base/error.h"

namespace archive {

// Unpacks every entry of the archive into folder, in archive order, each
// under its own path below the folder ("\" counts as a separator, as in
// archives made on Windows). Folders are created with mode 0755; files get
// the entry's permission bits (never set-id bits) and replace an existing
// file by rename, so that a program running from the folder keeps running.
//
// The first entry that cannot be placed stops the unpacking, leaving the
// entries before it in place: a path that leads outside the folder
// (`invalid archive path "../x"`), a symbolic or hard link, or any other
// kind of entry than a file or a folder. Zip, 7z and tar archives
// (compressed or not) are read alike.
base::Status UnpackTree(const std::string& archivePath, const std::string& folder);

}  // namespace archive
