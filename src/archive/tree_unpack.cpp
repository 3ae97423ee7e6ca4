#include "archive/tree_unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "archive/reader.h"
#include "base/strings.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
// Archives made without Unix permissions give their files none at all.
constexpr mode_t kPlainFileMode = 0644;

// Creates the folder and its missing parents with the mode; folders that
// exist keep theirs.
base::Status makeFolders(const fs::path& folder) {
  fs::path done;
  for (const fs::path& part : folder) {
    done /= part;
    if (::mkdir(done.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    return base::Failf("mkdir {}: {}", done.string(), std::strerror(errno));
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Failf("mkdir {}: not a directory", folder.string());
  }
  return base::Ok();
}

// Where an entry lands: the folder joined with the name taken as a relative
// path, cleaned.
fs::path placeOf(const fs::path& folder, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const size_t first = name.find_first_not_of('/');
  fs::path target = (folder / (first == std::string::npos ? "" : name.substr(first))).lexically_normal();
  return target.has_filename() ? target : target.parent_path();
}

bool strictlyBelow(const fs::path& target, const fs::path& folder) {
  return target.string().starts_with(folder.string() + "/");
}

base::Status unpackEntry(la::archive* a, la::archive_entry* entry, const fs::path& folder) {
  const char* pathname = la::archive_entry_pathname(entry);
  const std::string name = pathname != nullptr ? pathname : "";
  const mode_t type = la::archive_entry_filetype(entry);
  if (la::archive_entry_hardlink(entry) != nullptr)
    return base::Failf("archive entry {} is a hard link", base::Quote(name));
  if (type == AE_IFLNK) return base::Failf("archive entry {} is a symbolic link", base::Quote(name));
  if (type != AE_IFDIR && type != AE_IFREG) {
    return base::Failf("archive entry {} is neither a file nor a folder", base::Quote(name));
  }
  const fs::path target = placeOf(folder, name);
  // A tar made of "." begins with the folder itself.
  if (type == AE_IFDIR && target == folder) return base::Ok();
  if (!strictlyBelow(target, folder)) return base::Failf("invalid archive path {}", base::Quote(name));
  if (type == AE_IFDIR) return makeFolders(target);
  if (auto made = makeFolders(target.parent_path()); !made) return made;
  mode_t mode = la::archive_entry_perm(entry) & 0777;
  if (mode == 0) mode = kPlainFileMode;
  return replaceWithEntry(a, target.string(), mode);
}

}  // namespace

base::Status UnpackTree(const std::string& archivePath, const std::string& folder) {
  const fs::path root = fs::absolute(folder).lexically_normal();
  const fs::path cleanRoot = root.has_filename() ? root : root.parent_path();
  auto opened = openArchive(archivePath);
  if (!opened) return std::unexpected(opened.error());
  la::archive* a = opened->get();
  la::archive_entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (auto unpacked = unpackEntry(a, entry, cleanRoot); !unpacked) return unpacked;
  }
}

}  // namespace archive
