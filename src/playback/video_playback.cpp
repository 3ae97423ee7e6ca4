/*
 * Serves the playback route: a plain file of the storage folder goes to web::ServeContent, while a
 * request naming a second video starts FFmpeg to overlay one video on the other and streams its
 * fragmented MP4 output to the client. A process-wide CombinedPlayback record, guarded by its
 * mutex, lets one combined playback run at a time. CombinedPlaybackSlot claims it for the length
 * of a request, serveCombinedVideo publishes the started process there, and stopCombinedPlayback
 * kills whatever is published. FFmpeg's stderr is read on its own thread and kept only to be
 * logged when FFmpeg fails.
 */
#include "playback/video_playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api.h"
#include "app/log.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "platform/process.h"
#include "playback/client_watch.h"
#include "playback/local_files.h"
#include "playback/overlay_layout.h"
#include "tools/tool_paths.h"
#include "tools/video_info.h"
#include "web/web.h"

namespace playback {

namespace {

namespace fs = std::filesystem;

// Size of each read from FFmpeg's stdout and so the largest single write to the client.
constexpr size_t kStreamChunk = 64 * 1024;
// Only the last 256 KiB of stderr are kept; older bytes are cut from the front, so a long run
// still logs FFmpeg's final messages.
constexpr size_t kKeptErrorBytes = 256 * 1024;

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// The one picture-in-picture that may run, and its FFmpeg once started.
struct CombinedPlayback {
  std::mutex mu;
  // The claim itself; process is set only after FFmpeg has started, so a stop between the claim
  // and the start finds nothing to kill.
  bool running = false;
  std::shared_ptr<platform::Process> process;
};

CombinedPlayback& combined() {
  static CombinedPlayback value;
  return value;
}

// Holds the picture-in-picture slot for one request.
class CombinedPlaybackSlot {
 public:
  // Claims the slot only when it is free; a request that finds it taken keeps held_ false, so its
  // destructor leaves the other request's claim and process untouched.
  CombinedPlaybackSlot() {
    std::lock_guard lock(combined().mu);
    if (combined().running) return;
    combined().running = true;
    held_ = true;
  }
  // Releasing also drops the published process, so a later stopCombinedPlayback cannot reach the
  // process of a finished request.
  ~CombinedPlaybackSlot() {
    if (!held_) return;
    std::lock_guard lock(combined().mu);
    combined().running = false;
    combined().process.reset();
  }
  // A copy would release the same claim twice.
  CombinedPlaybackSlot(const CombinedPlaybackSlot&) = delete;
  CombinedPlaybackSlot& operator=(const CombinedPlaybackSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The first key's query value, or the second key's when the first is empty; empty when both are.
std::string firstGiven(const net::Request& r, std::string_view key, std::string_view otherKey) {
  std::string value = r.query(key);
  return value.empty() ? r.query(otherKey) : value;
}

// A source FFmpeg may read: a remote address as it is, or an existing file
// of the storage folder.
std::optional<std::string> playableSource(const std::string& value) {
  // A remote address goes to FFmpeg unchanged; a local value must resolve through
  // servableLocalPath and be a regular file, and a folder, a missing file or a stat error (ec) all
  // give nullopt.
  if (isRemoteSource(value)) return value;
  auto local = servableLocalPath(value);
  std::error_code ec;
  if (!local || !fs::is_regular_file(*local, ec)) return std::nullopt;
  return local;
}

void serveLocalFile(net::ResponseWriter& w, net::Request& r, const std::string& value) {
  auto local = openServableFile(value);
  // A kNotServable error is a 404; any other error is logged with the path and answered 500.
  if (!local && local.error().Is(kNotServable)) {
    api::Error(w, 404, "file not found");
    return;
  }
  if (!local) {
    log().Error().Err(local.error()).Str("path", value).Msg("[recorder] failed to stat file");
    api::Error(w, 500, "internal error");
    return;
  }
  if (local->file->Info().isFolder) {
    api::Error(w, 400, "path is a directory");
    return;
  }
  log().Debug().Str("path", local->path).Msg("[recorder] serving video file");
  // Only the exact value "true" makes the file a download.
  if (r.query("download") == "true") {
    w.Header().Set("Content-Disposition", attachmentDisposition(lastPathElement(local->path)));
  }
  web::ServeContent(w, r, local->path, *local->file);
}

std::vector<std::string> pictureInPictureArguments(const net::Request& r, const std::string& main,
                                                   const std::string& sub, double duration) {
  // When "position" is empty, the value under the key "posistion" is used.
  const std::string position = firstGiven(r, "position", "posistion");
  const std::string size = r.query("size");
  // An empty size is passed as nullopt so insetPercent can tell a missing size from a given one;
  // width is passed as it is.
  const int percent = insetPercent(size.empty() ? std::nullopt : std::optional(size), r.query("width"));
  std::vector<std::string> args = {tools::getBinaryPath("ffmpeg"), "-hide_banner", "-nostats"};
  // Placed before the first -i, -ss is an input option and seeks the main video only.
  if (const std::string start = firstGiven(r, "ss", "start"); !start.empty()) args.insert(args.end(), {"-ss", start});
  args.insert(args.end(),
              {"-i", main, "-i", sub, "-filter_complex", pictureInPictureGraph(percent, insetCorner(position))});
  // The longer of the two durations, with three decimals (12.5 gives "12.500"); left out when it
  // is 0 or less.
  if (duration > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", duration)});
  // Fragmented MP4 with an empty moov can be written to a pipe without seeking back; "0:a?" takes
  // the main video's audio when it has any, without failing when it has none.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-c:a", "aac", "-map",
                           "0:a?", "-f", "ismv", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"});
  return args;
}

// Streams FFmpeg's output to the client until it ends; a client that leaves
// ends FFmpeg (its whole group).
void streamToClient(net::ResponseWriter& w, const net::Request& r, platform::Process& process, std::string& errors) {
  // Stderr is drained on its own thread so FFmpeg cannot stall on a full stderr pipe while stdout
  // is read; the jthread joins when the function returns, once stderr has ended, so errors is
  // complete for the caller.
  std::jthread errorReader([&process, &errors] {
    char buf[4096];
    for (;;) {
      auto n = process.ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) return;
      errors.append(buf, *n);
      if (errors.size() > kKeptErrorBytes) errors.erase(0, errors.size() - kKeptErrorBytes);
    }
  });
  const ClientWatch watch(r);
  // Killing FFmpeg when the client leaves ends the stdout read below and then the stderr read.
  std::stop_callback killOnLeave(watch.token(), [&process] { process.Kill(); });
  std::string buffer(kStreamChunk, '\0');
  for (;;) {
    auto n = process.ReadStdout(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    // A failed write to the client also ends FFmpeg.
    if (!w.Write(std::string_view(buffer.data(), *n))) {
      process.Kill();
      break;
    }
    // Each chunk is flushed so the client receives video as it is encoded.
    w.Flush();
  }
}

}  // namespace

std::string attachmentDisposition(const std::string& fileName) {
  return "attachment; filename=" + base::Quote(fileName);
}

void PlaybackHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.query("path");
  if (path.empty()) {
    api::Error(w, 400, "missing path param");
    return;
  }
  // A second video under either "subFilePath" or "sub" switches to combined playback.
  const std::string sub = firstGiven(r, "subFilePath", "sub");
  if (!sub.empty()) {
    serveCombinedVideo(w, r, path, sub);
    return;
  }
  serveLocalFile(w, r, path);
}

void serveCombinedVideo(net::ResponseWriter& w, net::Request& r, const std::string& main, const std::string& sub) {
  // Claimed before anything else and held until return, so every early return below releases it.
  const CombinedPlaybackSlot slot;
  if (!slot.held()) {
    api::Error(w, 503, "another combined playback is already in progress, please wait");
    return;
  }
  const auto mainSource = playableSource(main);
  if (!mainSource) {
    api::Error(w, 404, "main file not found");
    return;
  }
  const auto subSource = playableSource(sub);
  if (!subSource) {
    api::Error(w, 404, "sub file not found");
    return;
  }
  // Both sources are probed; the longer duration bounds the output through -t.
  const double duration =
      std::max(tools::GetVideoInfo(*mainSource).duration, tools::GetVideoInfo(*subSource).duration);

  w.Header().Set("Content-Type", "video/mp4");
  if (r.query("download") == "true") {
    const std::string name = lastPathElement(*mainSource);
    // The main video's name is kept only when it ends in ".mp4" in any case, e.g. "Cam1.MP4";
    // otherwise the download is named "combined.mp4".
    const bool mp4 = name.size() >= 4 && base::EqualFold(std::string_view(name).substr(name.size() - 4), ".mp4");
    w.Header().Set("Content-Disposition", attachmentDisposition(mp4 ? name : "combined.mp4"));
  }

  platform::ProcessOptions options;
  options.argv = pictureInPictureArguments(r, *mainSource, *subSource, duration);
  options.stdoutMode = platform::StreamMode::Pipe;
  options.stderrMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) {
    log().Error().Err(started.error()).Msg("[recorder] failed to start ffmpeg for playback");
    return;
  }
  std::shared_ptr<platform::Process> process = std::move(*started);
  {
    std::lock_guard lock(combined().mu);
    // Published under the lock so stopCombinedPlayback can find it.
    combined().process = process;
  }
  log()
      .Debug()
      .Str("main", base::MaskPasswords(*mainSource))
      .Str("sub", base::MaskPasswords(*subSource))
      .Float("duration", duration)
      .Msg("[recorder] starting combined playback");

  std::string errors;
  streamToClient(w, r, *process, errors);
  // Waited for after streaming ends; an exit by signal, which includes the kill on a client's
  // leave or a stop, is not logged, and only a non-zero exit without a signal logs the masked
  // stderr.
  const platform::ExitStatus status = process->Wait();
  if (status.signal == 0 && !status.ok()) {
    log().Error().Str("stderr", base::MaskPasswords(errors)).Msg("[recorder] ffmpeg playback error");
  }
}

void stopCombinedPlayback() {
  // The pointer is copied under the lock and Kill runs outside it; the copy keeps the process
  // object alive even if the request releases its slot meanwhile.
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard lock(combined().mu);
    process = combined().process;
  }
  if (process) process->Kill();
}

}  // namespace playback
