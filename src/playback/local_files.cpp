/*
 * Decides which local paths the playback routes may serve: inside the storage folder or, once
 * combineOutputFolder has made it, the combine folder, with no element a partial name.
 * servableLocalPath checks only the lexical path, while openServableFile opens the file and then
 * checks where its descriptor really points against both folders resolved. The combine folder's
 * path is shared state behind one mutex, empty until first made.
 */
#include "playback/local_files.h"

#include <filesystem>
#include <mutex>

#include "app/scratch.h"
#include "base/partial_file.h"
#include "media/storage.h"
#include "platform/paths.h"

namespace playback {

namespace {

namespace fs = std::filesystem;

std::mutex outputFolderMu;
std::string outputFolder;  // "" until made

// Reads the folder without making it, so the serving checks never create it.
std::string madeOutputFolder() {
  std::lock_guard lock(outputFolderMu);
  return outputFolder;
}

// The storage folder's real path, worked out again only when the setting
// changes (every playback request asks).
fs::path realStorageFolder() {
  // Cached by the configured value: a failed or empty resolution leaves real empty, so it is tried
  // again on the next call.
  static std::mutex mu;
  static std::string configured;
  static fs::path real;
  const std::string storage = media::GetStoragePath();
  std::lock_guard lock(mu);
  if (storage != configured || real.empty()) {
    std::error_code ec;
    real = storage.empty() ? fs::path() : fs::canonical(storage, ec);
    if (ec) real.clear();
    configured = storage;
  }
  return real;
}

fs::path realPathOf(int fd) {
  std::error_code ec;
  // Resolves the descriptor's link under /proc, giving where the opened file is rather than where
  // the name points now; any failure gives an empty path.
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : real;
}

// Whether an element of the path follows the partial naming rule: an
// output still being written is not there yet, nor is anything in the work
// folder of one (a cut's parts).
bool namesWorkInProgress(std::string_view path) {
  // Every element split on either slash is tested: for "a/b\c" it checks "a", "b", then "c".
  while (!path.empty()) {
    const size_t slash = path.find_first_of("/\\");
    if (base::IsPartialFileName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool inServedFolders(const fs::path& real) {
  if (platform::IsResolvedPathInside(real, realStorageFolder())) return true;
  const std::string combined = madeOutputFolder();
  if (combined.empty()) return false;
  std::error_code ec;
  // Resolved on every call, unlike the storage folder; a failure to resolve counts as outside.
  const fs::path combinedReal = fs::canonical(combined, ec);
  return !ec && platform::IsResolvedPathInside(real, combinedReal);
}

}  // namespace

bool isRemoteSource(std::string_view value) {
  return value.starts_with("http://") || value.starts_with("https://") || value.starts_with("rtsp://");
}

std::optional<std::string> servableLocalPath(const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
  if (namesWorkInProgress(value)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
  if (ec) return std::nullopt;
  const std::string path = absolute.lexically_normal().string();
  const std::string storage = media::GetStoragePath();
  if (!storage.empty() && platform::IsPathInside(path, storage)) return path;
  const std::string combined = madeOutputFolder();
  if (!combined.empty() && platform::IsPathInside(path, combined)) return path;
  return std::nullopt;
}

base::Result<LocalFile> openServableFile(const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos) return base::Fail(std::string(kNotServable));
  if (namesWorkInProgress(value)) return base::Fail(std::string(kNotServable));
  std::error_code ec;
  const fs::path absolute = fs::absolute(value, ec);
  if (ec) return base::Fail(std::string(kNotServable));
  const std::string path = absolute.lexically_normal().string();
  auto file = web::OpenDiskFile(path, true);
  if (!file) {
    // What cannot be opened outside the folders is not theirs to report.
    if (file.error().Is(web::kFileNotExist) || !servableLocalPath(path)) return base::Fail(std::string(kNotServable));
    // Only an existing file whose path lies inside a folder keeps its own open error, such as a
    // permission failure.
    return std::unexpected(file.error());
  }
  if (!inServedFolders(realPathOf((*file)->fd()))) return base::Fail(std::string(kNotServable));
  return LocalFile{path, std::move(*file)};
}

base::Result<std::string> combineOutputFolder() {
  // The lock is held while the folder is made, so concurrent first callers share one folder; a
  // failure leaves it empty and the next call tries again.
  std::lock_guard lock(outputFolderMu);
  if (!outputFolder.empty()) return outputFolder;
  auto made = app::MakeScratchFolder("kivandor-combine-");
  if (!made) return std::unexpected(made.error());
  outputFolder = *made;
  return outputFolder;
}

std::string lastPathElement(std::string_view path) {
  // "a/b\c.mp4" gives "c.mp4", a path ending in a slash gives "", and one with no slash comes back
  // whole.
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace playback
