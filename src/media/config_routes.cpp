/*
 * Serves the storage-folder configuration routes: the chosen folder, the disk's free space against
 * a threshold, the folder's total size, and two actions on the operator's desktop. The size walk
 * can be slow, so its formatted result is kept in a process-wide cache for thirty minutes behind
 * its own mutex. Choosing a folder opens a native dialog, and a slot under a second mutex allows
 * only one dialog at a time. That slot is reclaimed when held longer than twenty seconds, and it
 * refuses new dialogs for one second after the last one closed. The chosen path must pass
 * storageFolderRefusal before saveConfigPath stores it.
 */
#include "media/config_routes.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "api/api.h"
#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "base/strings.h"
#include "media/storage.h"
#include "platform/file_manager.h"
#include "platform/folder_dialog.h"
#include "platform/paths.h"

namespace media {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A slot held longer than this is treated as abandoned, and the next request takes it over.
constexpr auto kDialogStuckAfter = std::chrono::seconds(20);
// Within this span after a dialog closes, a request gets the current path back instead of a new
// dialog.
constexpr auto kDialogCooldown = std::chrono::seconds(1);
constexpr auto kFolderSizeCacheLife = std::chrono::seconds(1800);
constexpr uint64_t kDefaultMinMiB = kMinFreeStorageMiB;
// minMiB values are in MiB, while hasMinSpace compares bytes, so the threshold is scaled by this.
constexpr uint64_t kMiB = 1024 * 1024;

// The slot state is read and written only under dialogMu. dialogClosedAt stays empty until the
// first dialog closes, so the first request never meets a cooldown.
std::mutex dialogMu;
bool dialogOpen = false;
Clock::time_point dialogOpenedAt;
std::optional<Clock::time_point> dialogClosedAt;

// The cache is shared by every folder-size request; an empty cachedSize means no size has been
// computed yet.
std::mutex sizeCacheMu;
std::string cachedSize;  // empty: none
Clock::time_point cachedSizeAt;

// One logger is made on first use and shared by every handler here.
const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// Parses min_mb as a whole unsigned decimal. An empty value, a sign, trailing text or a number too
// large for uint64_t gives kDefaultMinMiB. Example: "500" gives 500, but "500MB" gives the
// default.
uint64_t minMiB(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return kDefaultMinMiB;
  return value;
}

enum class DialogSlot { Opened, Busy, Cooldown };

// Busy while a dialog opened at most kDialogStuckAfter ago holds the slot, Cooldown within
// kDialogCooldown of the last close, otherwise the slot is marked open with the current time. A
// slot older than 20 s is cleared with a warning and still passes through the cooldown check.
DialogSlot takeDialogSlot() {
  std::lock_guard lock(dialogMu);
  const auto now = app::SteadyNow();
  if (dialogOpen) {
    if (now - dialogOpenedAt <= kDialogStuckAfter) return DialogSlot::Busy;
    log().Warn().Msg("[recorder] breaking stuck directory dialog lock");
    dialogOpen = false;
  }
  if (dialogClosedAt && now - *dialogClosedAt < kDialogCooldown) return DialogSlot::Cooldown;
  dialogOpen = true;
  dialogOpenedAt = now;
  return DialogSlot::Opened;
}

// Frees the slot and stamps the close time that starts the cooldown. setPathHandler calls it
// through its Release guard, once per Opened slot.
void releaseDialogSlot() {
  std::lock_guard lock(dialogMu);
  dialogOpen = false;
  dialogClosedAt = app::SteadyNow();
}

}  // namespace

// missing is added only when the path does not exist or cannot be checked, because exists with an
// error code returns false in both cases.
void getConfigHandler(net::ResponseWriter& w, net::Request&) {
  const std::string path = GetStoragePath();
  api::Json data = {{"storagePath", path}};
  std::error_code ec;
  if (!fs::exists(path, ec)) data["missing"] = true;
  api::Success(w, data);
}

// percent is used bytes over total bytes times 100, or 0 when the total is 0. Example: min_mb=500
// needs at least 524288000 free bytes for hasMinSpace to be true.
void getDiskUsageHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string path = GetStoragePath();
  const uint64_t minimum = minMiB(r.query("min_mb"));
  auto usage = app::GetDiskUsage(path);
  if (!usage) {
    log().Warn().Err(usage.error()).Str("path", path).Msg("[recorder] failed to get disk usage");
    api::Error(w, 500, base::Wrap("failed to get disk usage", usage.error()));
    return;
  }
  const uint64_t used = usage->total - usage->free;
  const double percent = usage->total > 0 ? static_cast<double>(used) / static_cast<double>(usage->total) * 100 : 0;
  api::Success(w, api::Json{{"diskTotal", base::FormatBytes(usage->total)},
                            {"diskFree", base::FormatBytes(usage->free)},
                            {"diskUsed", base::FormatBytes(used)},
                            {"percent", percent},
                            {"storagePath", path},
                            {"minMbThreshold", minimum},
                            {"hasMinSpace", usage->free >= minimum * kMiB},
                            // Paths here have no volume prefix.
                            {"drive_name", ""}});
}

// Answers from the cache while it is under thirty minutes old, with cached true. Otherwise it
// walks the folder without holding the lock, so cached readers are not blocked. Two requests
// arriving together may both walk, and the later store wins.
void getFolderSizeHandler(net::ResponseWriter& w, net::Request&) {
  {
    std::lock_guard lock(sizeCacheMu);
    if (!cachedSize.empty() && Clock::now() - cachedSizeAt < kFolderSizeCacheLife) {
      api::Success(w, api::Json{{"size", cachedSize}, {"cached", true}});
      return;
    }
  }
  const std::string path = GetStoragePath();
  auto total = getFolderStats(path);
  // A failed walk leaves any earlier cached value as it was.
  if (!total) {
    log().Warn().Err(total.error()).Str("path", path).Msg("[recorder] failed to get folder stats");
    api::Error(w, 500, "failed to calculate folder size");
    return;
  }
  const std::string size = base::FormatBytes(*total);
  {
    std::lock_guard lock(sizeCacheMu);
    cachedSize = size;
    cachedSizeAt = Clock::now();
  }
  api::Success(w, api::Json{{"size", size}, {"cached", false}});
}

// Busy answers 409, and Cooldown answers with the current path and a cooldown message. Once the
// slot is Opened, the Release guard frees it on every return below: failed dialog, cancel, refusal
// or save.
void setPathHandler(net::ResponseWriter& w, net::Request&) {
  switch (takeDialogSlot()) {
    case DialogSlot::Busy:
      api::Error(w, 409, "another directory selection dialog is already open");
      return;
    case DialogSlot::Cooldown:
      api::Success(w, api::Json{{"storagePath", GetStoragePath()}, {"message", "cooldown"}});
      return;
    case DialogSlot::Opened:
      break;
  }
  struct Release {
    ~Release() { releaseDialogSlot(); }
  } release;
  log().Debug().Msg("[recorder] opening directory selection dialog");
  // The outer result fails when the dialog could not run; an empty inner value means the operator
  // cancelled.
  auto chosen = platform::ChooseFolder("Select Video Storage Directory");
  if (!chosen) {
    log().Error().Err(chosen.error()).Msg("[recorder] failed to open dialog");
    api::Error(w, 500, base::Wrap("failed to open dialog", chosen.error()));
    return;
  }
  if (!chosen->has_value()) {
    log().Debug().Msg("[recorder] directory selection cancelled");
    api::Error(w, 200, "selection cancelled");
    return;
  }
  const std::string& path = **chosen;
  log().Debug().Str("path", path).Msg("[recorder] directory selected");
  if (auto refusal = storageFolderRefusal(path)) {
    log().Warn().Str("path", path).Str("reason", *refusal).Msg("[recorder] directory refused as storage path");
    api::Error(w, 400, *refusal);
    return;
  }
  if (auto saved = saveConfigPath(path); !saved) {
    log().Error().Err(saved.error()).Msg("[recorder] failed to save config");
    api::Error(w, 500, "failed to save config");
    return;
  }
  api::Success(w, api::Json{{"storagePath", path}});
}

// The storage path is made absolute and normalized so the inside check compares like with like.
// Example: fileName "x/clip.mp4" passes the check and opens the storage folder's subfolder x.
void openFolderHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string storage = GetStoragePath();
  if (storage.empty()) {
    api::Error(w, 404, "storage path not set");
    return;
  }
  std::string folder = fs::absolute(storage).lexically_normal().string();
  const std::string fileName = r.query("fileName");
  if (!fileName.empty()) {
    const fs::path target = fs::path(folder) / fileName;
    // The name comes from the page: it may only show what lies in the
    // storage folder.
    if (!platform::IsPathInside(target.string(), folder)) {
      api::Error(w, 400, "file is outside the storage folder");
      return;
    }
    // The file manager is opened on the file's folder: it has no portable
    // way to select one file.
    folder = target.lexically_normal().parent_path().string();
  }
  // Until the first clip the folder is not there, and a file manager has
  // nothing to show.
  if (auto made = MakeStorageFolder(storage); !made) {
    log().Error().Err(made.error()).Str("path", storage).Msg("[recorder] failed to make the storage folder");
    api::Error(w, 500, base::Wrap("failed to open folder", made.error()));
    return;
  }
  if (auto opened = platform::OpenFolder(folder); !opened) {
    log().Error().Err(opened.error()).Str("path", folder).Msg("[recorder] failed to open folder/file");
    api::Error(w, 500, base::Wrap("failed to open folder", opened.error()));
    return;
  }
  api::Success(w, api::Json{{"status", "success"}, {"opened", folder}});
}

// Adds the sizes of non-directory entries read with lstat, so a symbolic link counts its own size,
// not its target's. Entries lstat cannot read are skipped.
base::Result<uint64_t> getFolderStats(const std::string& folder) {
  std::error_code ec;
  // A folder that does not exist, or whose existence cannot be checked, counts as 0 bytes rather
  // than an error.
  if (!fs::exists(folder, ec)) return uint64_t{0};
  uint64_t total = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return base::Failf("walk {}: {}", folder, ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Failf("walk {}: {}", folder, ec.message());
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    total += static_cast<uint64_t>(info.st_size);
  }
  // Covers a failed final increment, which ends the loop with ec set.
  if (ec) return base::Failf("walk {}: {}", folder, ec.message());
  return total;
}

}  // namespace media
