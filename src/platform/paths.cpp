#include "platform/paths.h"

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

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace platform
