/*
 * Produces media files for tests by running ffmpeg on its testsrc2 source in a temporary folder.
 * The resulting bytes are cached in a process-wide map keyed by the kind and every shape field, so
 * each distinct shape is encoded once. PutMedia holds a mutex across the lookup and encode, writes
 * the cached bytes to the path, and optionally sets the file's times. ProbeSeconds asks ffprobe
 * for the container duration.
 */
#include "support/history_media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ShapeKey = std::tuple<MediaKind, int, int, int, int, int, std::string>;

// Guards the cache and also serialises encoding, so two threads asking for the same shape do not
// both run ffmpeg.
std::mutex madeMu;

// The bytes of every shape made so far (tests change the temporary folder
// between them, so nothing made is kept on disk).
std::map<ShapeKey, std::string>& made() {
  static std::map<ShapeKey, std::string> files;
  return files;
}

std::string make(MediaKind kind, const MediaShape& shape) {
  // The extension picks the muxer for the MP4 and WebM kinds. Segment also sets mpegts explicitly
  // below.
  const char* extension = kind == MediaKind::Segment ? ".ts" : kind == MediaKind::Mp4Chunk ? ".mp4" : ".webm";
  const TempDir folder;
  const fs::path out = folder / (std::string("media") + extension);
  std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      fmt::format("testsrc2=size={}x{}:rate={}:duration={}", shape.width, shape.height, shape.fps, shape.seconds)};
  if (!shape.pictures.empty()) {
    // With passthrough, the frames the select expression drops leave gaps in the timestamps
    // instead of being filled by duplicates.
    argv.insert(argv.end(), {"-vf", fmt::format("select='{}'", shape.pictures), "-fps_mode", "passthrough"});
  }
  if (kind == MediaKind::WebmChunk) {
    argv.insert(argv.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"});
  } else {
    // One key frame a second, as the cameras send them.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(shape.fps), "-bf", "0"});
  }
  if (shape.kbps > 0) argv.insert(argv.end(), {"-b:v", std::to_string(shape.kbps) + "k"});
  if (kind == MediaKind::Segment) argv.insert(argv.end(), {"-f", "mpegts"});
  argv.push_back(out.string());
  auto ran = platform::Run(argv, 120s);
  if (!ran || !ran->status.ok()) {
    throw std::runtime_error("ffmpeg could not make " + out.string() + ": " + (ran ? ran->err : ran.error().message()));
  }
  // The bytes are read before returning, because the temporary folder's file is not kept.
  return ReadFile(out);
}

}  // namespace

void PutMedia(const fs::path& path, MediaKind kind, const MediaShape& shape, std::optional<base::Time> modified) {
  std::lock_guard lock(madeMu);
  // Every field is in the key, so shapes that differ only in pictures or kbps are made separately.
  const ShapeKey key{kind, shape.seconds, shape.width, shape.height, shape.fps, shape.kbps, shape.pictures};
  auto it = made().find(key);
  // make throws before emplace, so a failed shape is not cached and is tried again on the next
  // call.
  if (it == made().end()) it = made().emplace(key, make(kind, shape)).first;
  fs::create_directories(path.parent_path());
  WriteFile(path, it->second);
  if (modified) SetModified(path, *modified);
}

void SetModified(const fs::path& path, base::Time modified) {
  // Seconds and nanoseconds go into both the access and modification entries.
  const timespec at{static_cast<time_t>(modified.UnixSeconds()), modified.Nanosecond()};
  const timespec times[2] = {at, at};
  // AT_SYMLINK_NOFOLLOW changes the link's own times, not its target's.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the modification time of " + path.string());
  }
}

double ProbeSeconds(const fs::path& path) {
  auto ran = platform::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", path.string()},
                           30s);
  if (!ran || !ran->status.ok()) return -1;
  char* end = nullptr;
  const double seconds = std::strtod(ran->out.c_str(), &end);
  // If strtod consumed nothing, the result is -1. Otherwise "60.033333\n" gives 60.033333.
  return end == ran->out.c_str() ? -1 : seconds;
}

}  // namespace testsupport
