#include "base/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace base {

namespace {

constexpr std::string_view kPartialMark = ".partial-";
constexpr size_t kRandomLength = 6;  // mkstemp's XXXXXX
// A new file can only lose its name to a sweep in the instant before its
// writer locks it; a few tries are more than enough.
constexpr int kCreateTries = 5;

Error systemError(std::string_view operation, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(error)));
}

struct Location {
  std::string folder;  // "" for the working folder
  std::string name;
};

Location locationOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string partialPrefix(const std::string& name) { return "." + name + std::string(kPartialMark); }

enum class Sweep { Held, Removed, Gone };

// Removes a work folder with all it holds; true when it is gone.
bool removeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// Takes the file's (or work folder's) lock without waiting: a writer that
// still lives holds it. One that nobody holds is removed (told first),
// unless its name now stands for another entry.
Sweep removeIfAbandoned(const std::string& path, const std::function<void(const std::string&)>& onRemoved = {}) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Sweep::Gone;
  Sweep result = Sweep::Gone;
  struct stat opened {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = errno == EWOULDBLOCK ? Sweep::Held : Sweep::Gone;
  } else if (::fstat(fd, &opened) == 0 && (S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) &&
             ::lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
    if (onRemoved) onRemoved(path);
    const bool removed = S_ISDIR(opened.st_mode) ? removeFolder(path) : ::unlink(path.c_str()) == 0;
    if (removed) result = Sweep::Removed;
  }
  ::close(fd);
  return result;
}

// The names of the folder's entries that start with the prefix and follow
// the partial naming rule.
std::vector<std::string> partialNamesIn(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && IsPartialFileName(name)) names.emplace_back(name);
  }
  return names;
}

}  // namespace

bool IsPartialFileName(std::string_view fileName) {
  if (fileName.size() < 2 + kPartialMark.size() + kRandomLength || fileName[0] != '.') return false;
  const size_t mark = fileName.size() - kRandomLength - kPartialMark.size();
  return fileName.substr(mark, kPartialMark.size()) == kPartialMark;
}

Result<PartialFile> PartialFile::Beside(const std::string& finalPath) {
  const Location place = locationOf(finalPath);
  if (place.name.empty() || place.name == "." || place.name == "..") return Failf("invalid file name {}", finalPath);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    std::string path = joined(place.folder, partialPrefix(place.name) + "XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("create", path, errno));
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      return PartialFile(fd, std::move(path), finalPath);
    }
    ::close(fd);
  }
  return Failf("create a partial file beside {}: it was removed while made", finalPath);
}

PartialFile::PartialFile(int fd, std::string path, std::string finalPath)
    : fd_(fd), path_(std::move(path)), finalPath_(std::move(finalPath)) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), finalPath_(std::move(other.finalPath_)) {
  other.path_.clear();
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    finalPath_ = std::move(other.finalPath_);
    other.path_.clear();
  }
  return *this;
}

PartialFile::~PartialFile() { Discard(); }

Status PartialFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Failf("write {}: the file is closed", path_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path_, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status PartialFile::Commit(mode_t mode) { return commit(mode, true); }

Status PartialFile::CommitIfAbsent(mode_t mode) { return commit(mode, false); }

Status PartialFile::commit(mode_t mode, bool replace) {
  if (fd_ < 0) return Failf("commit {}: the file is closed", path_);
  // On the disk before it takes its name: a power cut never leaves a short
  // file under the name.
  Status done = Ok();
  if (::fsync(fd_) != 0) done = std::unexpected(systemError("sync", path_, errno));
  if (done && ::fchmod(fd_, mode) != 0) done = std::unexpected(systemError("chmod", path_, errno));
  if (done && replace && ::rename(path_.c_str(), finalPath_.c_str()) != 0) {
    done = std::unexpected(systemError("rename", finalPath_, errno));
  }
  if (done && !replace) done = RenameNoReplace(path_, finalPath_);
  if (!done) {
    Discard();
    return done;
  }
  path_.clear();
  close();
  return done;
}

void PartialFile::Discard() {
  // Removed while still locked, so that no sweep takes it meanwhile.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  close();
}

void PartialFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<WorkFolder> WorkFolder::Beside(const std::string& finalPath) {
  const Location place = locationOf(finalPath);
  if (place.name.empty() || place.name == "." || place.name == "..") return Failf("invalid file name {}", finalPath);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    std::string path = joined(place.folder, partialPrefix(place.name) + "XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(systemError("create", path, errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A sweep that took the new folder before it was locked removed it.
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      return WorkFolder(fd, std::move(path));
    }
    ::close(fd);
  }
  return Failf("create a work folder beside {}: it was removed while made", finalPath);
}

WorkFolder::WorkFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

WorkFolder::~WorkFolder() { remove(); }

void WorkFolder::Keep() { release(); }

void WorkFolder::remove() {
  // Removed while still locked, so that no sweep takes it meanwhile.
  if (!path_.empty()) (void)removeFolder(path_);
  release();
}

void WorkFolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno != EINVAL && errno != ENOSYS) return Failf("rename {} {}: {}", from, to, std::strerror(errno));
  // A file system without the flag: a new link cannot replace a file either.
  if (::link(from.c_str(), to.c_str()) != 0) return Failf("rename {} {}: {}", from, to, std::strerror(errno));
  ::unlink(from.c_str());
  return Ok();
}

int RemoveAbandonedPartialFiles(const std::string& folder) {
  int removed = 0;
  for (const std::string& name : partialNamesIn(folder, ".")) {
    if (removeIfAbandoned(joined(folder, name)) == Sweep::Removed) ++removed;
  }
  return removed;
}

bool PartialFileInUse(const std::string& finalPath, const std::function<void(const std::string&)>& onRemoved) {
  const Location place = locationOf(finalPath);
  bool inUse = false;
  const std::string prefix = partialPrefix(place.name);
  for (const std::string& name : partialNamesIn(place.folder, prefix)) {
    if (name.size() != prefix.size() + kRandomLength) continue;
    if (removeIfAbandoned(joined(place.folder, name), onRemoved) == Sweep::Held) inUse = true;
  }
  return inUse;
}

}  // namespace base
