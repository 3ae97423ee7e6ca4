/*
 * Keeps the storage folder's path in memory behind a shared mutex and loads it from the settings
 * at start-up. It refuses a folder that is the root, the home folder, or overlaps the service's
 * own data, log or tools folders. FindLocalFileSmart finds a cloud record's file by its stored
 * path, else in the day folder of its record time under the storage path, optionally checking the
 * xxHash. StorageDayFolders walks the numbered year/month/day tree, which RemoveAbandonedOutputs
 * uses to clear partial files. Folders are compared in canonical form, so links and ".." cannot
 * slip past the checks.
 */
#include "media/storage.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/log.h"
#include "base/digest.h"
#include "base/partial_file.h"
#include "base/time.h"
#include "db/settings.h"
#include "platform/disk.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoragePathKey = "recorder_storage_path";
// A recordAt above this is taken as milliseconds: 1700000000000 becomes 1700000000 seconds. A
// value in seconds stays below it, because 10^10 seconds is over 300 years after the epoch.
constexpr int64_t kMillisecondsAbove = 10'000'000'000;

// GetStoragePath reads under the shared lock; setStoragePath writes under the exclusive lock.
std::shared_mutex storageMu;
std::string storagePath;  // empty: not chosen

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

bool isFile(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // fs::status follows links, so a link to a file counts; an error, a missing path or a directory
  // all give false.
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool hashMatches(bool checkHash, const std::string& path, const models::CloudMediaMetadata& media) {
  // With checking off, or when the record has no hash, any file passes; a hash that cannot be
  // computed fails the check.
  if (!checkHash || media.xxhash.empty()) return true;
  auto hash = base::CachedFileXXH64Hex(path);
  return hash && *hash == media.xxhash;
}

// The last element of a path, the way the cloud's records are read: "/" and
// "\\" both separate (records may come from Windows stations), "" gives ".".
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path == "/" || path == "\\") return "/";
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void setStoragePath(const std::string& path) {
  std::unique_lock lock(storageMu);
  storagePath = path;
}

// The folder in its canonical form (links resolved, no "." or "..", no
// trailing separator); "" when it cannot be resolved.
std::string canonicalFolder(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return "";
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a folder
  // not yet made still has a form to compare.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return "";
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool sameFolder(const std::string& a, const std::string& b) {
  const std::string ca = canonicalFolder(a);
  // A path that cannot be resolved never matches, not even another such path.
  return !ca.empty() && ca == canonicalFolder(b);
}

// The folders of the service itself, each with the name a refusal gives it.
std::vector<std::pair<std::string, std::string>> serviceFolders() {
  std::vector<std::pair<std::string, std::string>> folders = {{"data", app::UserConfigDir()},
                                                              {"log", app::LogDir()}};
  // The tools folder is checked only when its path is known and not empty.
  if (auto tools = app::GetKivandorLibsPath(); tools && !tools->empty()) folders.emplace_back("tools", *tools);
  return folders;
}

}  // namespace

std::optional<std::string> storageFolderRefusal(const std::string& path) {
  // The checks run in order and the first refusal is returned.
  if (canonicalFolder(path).empty()) return "the storage folder must be a folder path";
  if (sameFolder(path, "/")) return "the storage folder cannot be the root folder";
  if (const std::string home = platform::HomeDir(); !home.empty() && sameFolder(path, home)) {
    return "the storage folder cannot be the home folder itself";
  }
  for (const auto& [name, folder] : serviceFolders()) {
    // IsPathInside is tested both ways, so a folder that holds a service folder is refused as well
    // as one inside it.
    if (sameFolder(path, folder) || platform::IsPathInside(path, folder) || platform::IsPathInside(folder, path)) {
      return fmt::format("the storage folder cannot be, hold or lie inside the {} folder ({})", name, folder);
    }
  }
  return std::nullopt;
}

std::string GetStoragePath() {
  {
    // The shared lock covers only the read; the home-folder lookup below runs without it.
    std::shared_lock lock(storageMu);
    if (!storagePath.empty()) return storagePath;
  }
  const std::string home = platform::HomeDir();
  if (home.empty()) return "";
  return (fs::path(home) / "KIVANDOR_VIDEOS").string();
}

base::Result<std::string> StorageFolderOnDisk(const std::string& storage) {
  auto folder = platform::NearestExistingFolder(storage);
  if (folder) return folder;
  std::string why = folder.error().message();
  // When the unusable path is the storage folder itself, the reason reads "it <fault>"; otherwise
  // the error's own message is kept.
  if (const auto* unusable = folder.error().As<platform::UnusablePath>(); unusable && unusable->path == storage) {
    why = "it " + unusable->fault;
  }
  return base::Failf("the storage folder {} cannot be used: {}", storage, why);
}

base::Status MakeStorageFolder(const std::string& storage) {
  // The check comes first, so a dangling link or a parent folder that cannot be entered is
  // reported with its reason and not as a create_directories error.
  if (auto onDisk = StorageFolderOnDisk(storage); !onDisk) return std::unexpected(onDisk.error());
  std::error_code ec;
  // A folder that already exists is not an error for create_directories.
  fs::create_directories(storage, ec);
  if (ec) return base::Failf("make the storage folder {}: {}", storage, ec.message());
  return {};
}

base::Status saveConfigPath(const std::string& path) {
  setStoragePath(path);
  return db::SetSetting(kStoragePathKey, path);
}

void loadConfig() {
  std::string stored;
  (void)db::GetSetting(kStoragePathKey, stored);
  if (stored.empty()) {
    setStoragePath("");
    log().Info().Msg("[recorder] storage path not found in database, using default");
    return;
  }
  // Stored by an older version, which took any folder.
  if (auto refusal = storageFolderRefusal(stored)) {
    setStoragePath("");
    log()
        .Warn()
        .Str("path", stored)
        .Str("reason", *refusal)
        .Msg("[recorder] stored storage path refused, using default");
    return;
  }
  setStoragePath(stored);
  log().Info().Str("path", stored).Msg("[recorder] loaded storage path from database");
}

std::string FindLocalFileSmart(bool checkHash, const models::CloudMediaMetadata& media) {
  if (!media.filePath.empty() && isFile(media.filePath)) {
    // A stored path that exists but fails the hash check falls through to the day-folder search.
    if (hashMatches(checkHash, media.filePath, media)) return media.filePath;
  }
  // Without a record time there is no day folder to look in.
  if (media.recordAt <= 0) return "";
  std::string fileName = lastElement(media.filePath);
  // Empty paths, bare separators and "undefined" give no usable name, so the proof id plus ".mp4"
  // is used instead.
  if (media.filePath.empty() || fileName == "." || fileName == "/" || fileName == "undefined") {
    fileName = media.proofId + ".mp4";
  }
  const int64_t seconds = media.recordAt > kMillisecondsAbove ? media.recordAt / 1000 : media.recordAt;
  // The day folder comes from the record's local time, zero-padded to 4, 2 and 2 digits, which is
  // the layout StorageDayFolders walks.
  const base::LocalTime local = base::ToLocal(base::Time(std::chrono::seconds(seconds)));
  const std::string candidate = (fs::path(GetStoragePath()) / fmt::format("{:04d}", local.year) /
                                 fmt::format("{:02d}", local.month) / fmt::format("{:02d}", local.day) / fileName)
                                    .string();
  // A candidate that fails the hash check also gives ""; no other folder is tried.
  if (isFile(candidate) && hashMatches(checkHash, candidate, media)) return candidate;
  return "";
}

std::string FindLocalFileByMetadata(const models::CloudMediaMetadata& media) { return FindLocalFileSmart(true, media); }

namespace {

bool isDigits(const std::string& name, size_t length) {
  // The name must be exactly this many ASCII digits: "1234" matches for 4, but "12" and "1234a" do
  // not.
  return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folders of one level below folder whose names have this many digits.
std::vector<fs::path> numberedFolders(const fs::path& folder, size_t digits) {
  std::vector<fs::path> found;
  std::error_code ec;
  // An iteration error ends the loop, and the folders found so far are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Links are skipped so the walk stays inside the storage folder; an error while reading an
    // entry's type counts as not a directory.
    if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
    if (isDigits(it->path().filename().string(), digits)) found.push_back(it->path());
  }
  return found;
}

}  // namespace

// The order follows directory iteration, which the standard leaves unspecified.
std::vector<fs::path> StorageDayFolders(const fs::path& storage) {
  std::vector<fs::path> days;
  for (const fs::path& year : numberedFolders(storage, 4)) {
    for (const fs::path& month : numberedFolders(year, 2)) {
      for (const fs::path& day : numberedFolders(month, 2)) days.push_back(day);
    }
  }
  return days;
}

int RemoveAbandonedOutputs() {
  const std::string storage = GetStoragePath();
  if (storage.empty()) return 0;
  int removed = base::RemoveAbandonedPartialFiles(storage);
  // Only the storage root and the day folders are swept, not the year and month folders between
  // them.
  for (const fs::path& day : StorageDayFolders(storage)) removed += base::RemoveAbandonedPartialFiles(day.string());
  return removed;
}

}  // namespace media
