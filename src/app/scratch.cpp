#include "app/scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/app.h"

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScratchFolderName = "scratch";
constexpr std::string_view kRunPrefix = "run-";
// A new run folder can only be taken by a sweep in the instant before its
// process locks it; a few tries are more than enough.
constexpr int kCreateTries = 5;

// This process's run folder in the scratch folder of the data folder it was
// made for; its lock is held until the process ends.
struct RunFolder {
  std::string scratch;
  std::string path;
};

std::mutex runMu;
RunFolder run;

std::string scratchFolder() { return (fs::path(UserConfigDir()) / kScratchFolderName).string(); }

base::Status ensurePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Failf("mkdir {}: {}", path, std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return base::Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return base::Failf("{} is not a folder of ours", path);
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return base::Failf("chmod {}: {}", path, std::strerror(errno));
  }
  return base::Ok();
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder opened and locked without waiting; -1 when another process
// holds it (or it is gone).
int lockedFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Called with runMu held. The descriptor holding the lock is never closed.
base::Result<std::string> makeRunFolder(const std::string& scratch) {
  if (auto made = ensurePrivateFolder(scratch); !made) return std::unexpected(made.error());
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    std::string path = (fs::path(scratch) / (std::string(kRunPrefix) + "XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) return base::Failf("mkdtemp {}: {}", path, std::strerror(errno));
    if (lockedFolder(path) >= 0) return path;
  }
  return base::Failf("make a run folder in {}: it was removed while made", scratch);
}

base::Result<std::string> runFolder() {
  const std::string scratch = scratchFolder();
  std::lock_guard lock(runMu);
  if (run.scratch == scratch && isFolder(run.path)) return run.path;
  auto made = makeRunFolder(scratch);
  if (!made) return made;
  run = RunFolder{scratch, *made};
  return run.path;
}

std::string ownRunFolder(const std::string& scratch) {
  std::lock_guard lock(runMu);
  return run.scratch == scratch ? run.path : "";
}

}  // namespace

base::Result<std::string> MakeScratchFolder(const std::string& prefix) {
  auto parent = runFolder();
  if (!parent) return parent;
  std::string path = (fs::path(*parent) / (prefix + "XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) return base::Failf("mkdtemp {}: {}", path, std::strerror(errno));
  return path;
}

int RemoveLeftoverScratchFolders() {
  const std::string scratch = scratchFolder();
  const std::string own = ownRunFolder(scratch);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat info {};
    if (!it->path().filename().string().starts_with(kRunPrefix) || path == own) continue;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const int fd = lockedFolder(path);
    if (fd < 0) continue;  // a running process works in it
    std::error_code ignored;
    if (fs::remove_all(path, ignored) > 0) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace app
