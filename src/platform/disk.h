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

}  // namespace platform
