#include "media/storage.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/log.h"
#include "base/digest.h"
#include "base/time.h"
#include "db/settings.h"
#include "platform/folders.h"

namespace media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoragePathKey = "recorder_storage_path";
constexpr int64_t kMillisecondsAbove = 10'000'000'000;

std::shared_mutex storageMu;
std::string storagePath;  // empty: not chosen

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

bool isFile(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool hashMatches(bool checkHash, const std::string& path, const models::CloudMediaMetadata& media) {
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

}  // namespace

std::string GetStoragePath() {
  {
    std::shared_lock lock(storageMu);
    if (!storagePath.empty()) return storagePath;
  }
  const std::string home = platform::HomeDir();
  if (home.empty()) return "";
  return (fs::path(home) / "KIVANDOR_VIDEOS").string();
}

base::Status saveConfigPath(const std::string& path) {
  {
    std::unique_lock lock(storageMu);
    storagePath = path;
  }
  return db::SetSetting(kStoragePathKey, path);
}

void loadConfig() {
  std::string stored;
  (void)db::GetSetting(kStoragePathKey, stored);
  {
    std::unique_lock lock(storageMu);
    storagePath = stored;
  }
  if (stored.empty()) {
    log().Info().Msg("[recorder] storage path not found in database, using default");
    return;
  }
  log().Info().Str("path", stored).Msg("[recorder] loaded storage path from database");
}

std::string FindLocalFileSmart(bool checkHash, const models::CloudMediaMetadata& media) {
  if (!media.filePath.empty() && isFile(media.filePath)) {
    if (hashMatches(checkHash, media.filePath, media)) return media.filePath;
  }
  if (media.recordAt <= 0) return "";
  std::string fileName = lastElement(media.filePath);
  if (media.filePath.empty() || fileName == "." || fileName == "/" || fileName == "undefined") {
    fileName = media.proofId + ".mp4";
  }
  const int64_t seconds = media.recordAt > kMillisecondsAbove ? media.recordAt / 1000 : media.recordAt;
  const base::LocalTime local = base::ToLocal(base::Time(std::chrono::seconds(seconds)));
  const std::string candidate = (fs::path(GetStoragePath()) / fmt::format("{:04d}", local.year) /
                                 fmt::format("{:02d}", local.month) / fmt::format("{:02d}", local.day) / fileName)
                                    .string();
  if (isFile(candidate) && hashMatches(checkHash, candidate, media)) return candidate;
  return "";
}

std::string FindLocalFileByMetadata(const models::CloudMediaMetadata& media) { return FindLocalFileSmart(true, media); }

}  // namespace media
