#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // available to the current user
};

// Size and free space of the volume that holds path (which must exist).
base::Result<DiskSpace> VolumeSpace(const std::string& path);

// The folder that holds path, or would once the folders missing on its way
// are made (as create_directories makes them): path itself when it is a
// folder, else its nearest existing parent ("" is the working folder). Only
// names that do not exist are passed over. A name on the way that is a link
// to nothing (a disk whose mount point is gone), a loop of links, no folder,
// or a folder this user cannot enter fails: nothing could be made below it,
// and the disk of a folder above it is not the one the path would be on. The
// error carries an UnusablePath.
base::Result<std::string> NearestExistingFolder(const std::string& path);

// The name on the way of a path that NearestExistingFolder failed at, and
// what is wrong with it ("is not a folder"); the error's message is the two
// joined by a blank.
struct UnusablePath {
  std::string path;
  std::string fault;
};

}  // namespace platform
