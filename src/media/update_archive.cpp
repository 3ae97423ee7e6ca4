/*
 * Builds the update archive's path in the temporary folder, and at start-up deletes an archive an
 * earlier run left there, logging the outcome.
 */
#include "media/update_archive.h"

#include <filesystem>

#include "app/log.h"
#include "platform/folders.h"

namespace media {

namespace fs = std::filesystem;

std::string updateArchivePath() { return (fs::path(platform::TempDir()) / "Kivandor.zip").string(); }

void cleanupStaleUpdateZip() {
  const std::string path = updateArchivePath();
  std::error_code ec;
  // symlink_status makes a dangling link count as present, and fs::remove then deletes the link
  // itself; a status error also returns here.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  const app::Logger log = app::GetLogger("recorder");
  if (fs::remove(path, ec); ec) {
    log.Warn().Str("path", path).Err(ec.message()).Msg("[recorder] Failed to remove stale update zip");
    return;
  }
  log.Info().Str("path", path).Msg("[recorder] Cleaned up stale update zip from previous run");
}

}  // namespace media
