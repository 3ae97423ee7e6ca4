#include "platform/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<base::Error> unusable(const fs::path& path, std::string fault) {
  std::string message = fmt::format("{} {}", path.string(), fault);
  return std::unexpected(base::Error::WithDetail(std::move(message), UnusablePath{path.string(), std::move(fault)}));
}

// What is wrong with a link that stat could not follow (errno).
std::string linkFault(const fs::path& link, int error) {
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  if (error == ELOOP) return "is a link that leads round in a loop";
  if (error == ENOENT) return fmt::format("is a link to {}, which does not exist", target);
  return fmt::format("is a link to {}, which cannot be reached: {}", target, std::strerror(error));
}

// Fails unless path is a folder this user may enter.
base::Status enterable(const fs::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return unusable(path, fmt::format("cannot be entered: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace

base::Result<DiskSpace> VolumeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Failf("statvfs {}: {}", path, std::strerror(errno));
  DiskSpace space;
  space.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  space.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return space;
}

base::Result<std::string> NearestExistingFolder(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  if (ec) return base::Failf("{}: {}", path, ec.message());
  // Name by name from the root, the way the kernel walks it: a link is
  // followed where it stands, so that "link/.." means what it does there.
  fs::path folder = absolute.root_path();
  if (auto entered = enterable(folder); !entered) return std::unexpected(entered.error());
  for (const fs::path& name : absolute.relative_path()) {
    if (name.empty()) continue;  // a trailing separator
    const fs::path next = folder / name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno == ENOENT) return folder.string();
      return unusable(next, fmt::format("cannot be read: {}", std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode) && ::stat(next.c_str(), &info) != 0) return unusable(next, linkFault(next, errno));
    if (!S_ISDIR(info.st_mode)) return unusable(next, "is not a folder");
    if (auto entered = enterable(next); !entered) return std::unexpected(entered.error());
    folder = next;
  }
  return folder.string();
}

}  // namespace platform
