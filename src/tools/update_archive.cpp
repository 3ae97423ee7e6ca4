/*
 * Names the update archive's place in the temporary folder and makes each update's private folder.
 * At start it sweeps away what an earlier run left: the archive itself and every update folder of
 * ours found there.
 */
#include "tools/update_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/log.h"
#include "archive/update_location.h"
#include "platform/folders.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateFolderPrefix = "kivandor-update-";

// Our update folders: real folders (not links) of this user.
bool isOwnUpdateFolder(const fs::path& path) {
  struct stat info;
  // lstat does not follow links, so a link named like an update folder fails S_ISDIR and is left
  // alone. The uid test skips other users' folders.
  return path.filename().string().starts_with(kUpdateFolderPrefix) && ::lstat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

void removeLeftover(const fs::path& path) {
  std::error_code ec;
  // symlink_status sees a dangling link as present, so it is still removed. A path that is absent
  // returns without any log line.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  const app::Logger log = app::GetLogger("recorder");
  if (fs::remove_all(path, ec); ec) {
    log.Warn().Str("path", path.string()).Err(ec.message()).Msg("[recorder] Failed to remove stale update zip");
    return;
  }
  log.Info().Str("path", path.string()).Msg("[recorder] Cleaned up stale update zip from previous run");
}

}  // namespace

std::string updateArchivePath() { return (fs::path(platform::TempDir()) / archive::kUpdateArchiveName).string(); }

base::Result<std::string> MakeUpdateFolder() { return platform::MakePrivateTempDir(kUpdateFolderPrefix); }

void cleanupStaleUpdateZip() {
  std::vector<fs::path> leftovers{updateArchivePath()};
  std::error_code ec;
  // Any iterator error ends the scan. Paths are gathered first and removed afterwards, so removal
  // never runs during the directory walk.
  for (fs::directory_iterator it(platform::TempDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (isOwnUpdateFolder(it->path())) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) removeLeftover(leftover);
}

}  // namespace tools
