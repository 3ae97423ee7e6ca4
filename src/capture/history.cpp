/*
 * Maps a camera and a time to its local-time hour folder under the roaming application data
 * directory, creates those folders and checks whether a recent recording segment exists. It also
 * builds the FFmpeg segment pattern and the names of uploaded chunks. GetCameraStorageDir,
 * SegmentPattern and SegmentWrittenSince share the year/month/day/hour layout, so the folders that
 * PrepareHourFolders creates are the ones FFmpeg writes into.
 */
#include "capture/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/folders.h"

namespace capture {

namespace fs = std::filesystem;

std::string HistoryRoot() { return (fs::path(platform::RoamingAppDataDir()) / "Kivandor" / "history").string(); }

std::string CameraHistoryDir(const std::string& cameraID) { return (fs::path(HistoryRoot()) / cameraID).string(); }

std::string GetCameraStorageDir(const std::string& cameraID, base::Time t) {
  const base::LocalTime local = base::ToLocal(t);
  // Zero-padded, so month 3, day 7 and hour 9 give "03/07/09" after the four-digit year.
  const std::string hour =
      fmt::format("{:04d}/{:02d}/{:02d}/{:02d}", local.year, local.month, local.day, local.hour);
  return (fs::path(CameraHistoryDir(cameraID)) / hour).string();
}

base::Result<std::string> CreateCameraStorageDir(const std::string& cameraID, base::Time t) {
  const std::string dir = GetCameraStorageDir(cameraID, t);
  // Each level is made with mode 0755 (under the umask), which
  // create_directories cannot do.
  fs::path level;
  // The path is walked one component at a time from its root; an existing level (EEXIST) is
  // accepted, while any other mkdir error stops the walk and names that level.
  for (const auto& part : fs::path(dir)) {
    level /= part;
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", level.string(), std::strerror(errno));
    }
  }
  return dir;
}

base::Status PrepareHourFolders(const std::string& cameraID, base::Time now) {
  (void)CreateCameraStorageDir(cameraID, now + std::chrono::hours(1));
  auto current = CreateCameraStorageDir(cameraID, now);
  if (!current) return std::unexpected(current.error());
  return base::Ok();
}

bool SegmentWrittenSince(const std::string& cameraID, base::Time since) {
  const base::Time now = base::Now();
  std::string lastFolder;
  // Steps one hour at a time from since, clamped to now, scanning each distinct folder once, and
  // ends after now's folder. For example since 10:50 with now 11:20 scans the 10 and 11 folders.
  for (base::Time hour = since;; hour += std::chrono::hours(1)) {
    const base::Time at = std::min(hour, now);
    const std::string folder = GetCameraStorageDir(cameraID, at);
    if (folder != lastFolder) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("rec_") || !name.ends_with(".ts")) continue;
        struct stat info {};
        // Empty or unreadable segments are skipped; a modification time at or after since counts
        // as written.
        if (::stat(it->path().c_str(), &info) != 0 || info.st_size == 0) continue;
        if (base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec) >= since) return true;
      }
      lastFolder = folder;
    }
    if (at == now) return false;
  }
}

std::string SegmentPattern(const std::string& cameraID) {
  const fs::path pattern = fs::path(CameraHistoryDir(cameraID)) / "%Y/%m/%d/%H" / "rec_%M-%S.ts";
  // Any backslash in the joined path becomes a forward slash.
  return base::ReplaceAll(pattern.string(), "\\", "/");
}

std::string ChunkExtension(std::string_view mediaType) {
  const std::string type = base::ToLower(mediaType);
  // Substring test on the lower-cased type, with mp4 tried first, so "video/mp4;codecs=avc1" gives
  // ".mp4".
  if (base::Contains(type, "mp4")) return ".mp4";
  if (base::Contains(type, "webm")) return ".webm";
  return ".bin";
}

std::string ChunkFileName(int64_t startedAtMs, uint64_t sequence, std::string_view mediaType) {
  // For example sequence 42 of "video/webm" gives "chunk_<ms>_00000042.webm"; a sequence of more
  // than eight digits is written whole.
  return fmt::format("chunk_{}_{:08d}{}", startedAtMs, sequence, ChunkExtension(mediaType));
}

}  // namespace capture
