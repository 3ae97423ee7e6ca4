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
  const std::string hour =
      fmt::format("{:04d}/{:02d}/{:02d}/{:02d}", local.year, local.month, local.day, local.hour);
  return (fs::path(CameraHistoryDir(cameraID)) / hour).string();
}

base::Result<std::string> CreateCameraStorageDir(const std::string& cameraID, base::Time t) {
  const std::string dir = GetCameraStorageDir(cameraID, t);
  // Each level is made with mode 0755 (under the umask), which
  // create_directories cannot do.
  fs::path level;
  for (const auto& part : fs::path(dir)) {
    level /= part;
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", level.string(), std::strerror(errno));
    }
  }
  return dir;
}

std::string SegmentPattern(const std::string& cameraID) {
  const fs::path pattern = fs::path(CameraHistoryDir(cameraID)) / "%Y/%m/%d/%H" / "rec_%M-%S.ts";
  return base::ReplaceAll(pattern.string(), "\\", "/");
}

std::string ChunkExtension(std::string_view mediaType) {
  const std::string type = base::ToLower(mediaType);
  if (base::Contains(type, "mp4")) return ".mp4";
  if (base::Contains(type, "webm")) return ".webm";
  return ".bin";
}

std::string ChunkFileName(int64_t startedAtMs, uint64_t sequence, std::string_view mediaType) {
  return fmt::format("chunk_{}_{:08d}{}", startedAtMs, sequence, ChunkExtension(mediaType));
}

}  // namespace capture
