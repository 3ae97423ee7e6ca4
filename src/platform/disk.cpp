#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Result<DiskSpace> VolumeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Failf("statvfs {}: {}", path, std::strerror(errno));
  DiskSpace space;
  space.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  space.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return space;
}

}  // namespace platform
