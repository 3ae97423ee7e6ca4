#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace platform {

namespace fs = std::filesystem;

namespace {

bool resolve(const std::string& text, fs::path& out) {
  if (text.empty()) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(text, ec);
  if (ec) return false;
  out = fs::weakly_canonical(absolute, ec);
  return !ec;
}

}  // namespace

bool IsPathInside(const std::string& path, const std::string& folder) {
  fs::path resolvedPath, resolvedFolder;
  if (!resolve(path, resolvedPath) || !resolve(folder, resolvedFolder)) return false;
  return IsResolvedPathInside(resolvedPath, resolvedFolder);
}

bool IsResolvedPathInside(const fs::path& resolvedPath, const fs::path& resolvedFolder) {
  if (resolvedPath.empty() || resolvedFolder.empty()) return false;
  // A trailing separator leaves an empty last component; it adds nothing.
  auto folderEnd = resolvedFolder.end();
  if (folderEnd != resolvedFolder.begin() && std::prev(folderEnd)->empty()) --folderEnd;
  auto p = resolvedPath.begin();
  for (auto f = resolvedFolder.begin(); f != folderEnd; ++f, ++p) {
    if (p == resolvedPath.end() || *p != *f) return false;
  }
  for (; p != resolvedPath.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return base::Failf("rename {} {}: {}", from, to, std::strerror(errno));
  // A file system without the flag: a new link cannot replace a file either.
  if (::link(from.c_str(), to.c_str()) != 0) return base::Failf("rename {} {}: {}", from, to, std::strerror(errno));
  ::unlink(from.c_str());
  return {};
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace platform
