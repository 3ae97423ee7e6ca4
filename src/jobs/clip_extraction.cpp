#include "jobs/clip_extraction.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/task.h"
#include "app/task_line.h"
#include "base/context.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "capture/history.h"
#include "cloud/client.h"
#include "i18n/i18n.h"
#include "jobs/clip_coverage.h"
#include "jobs/event_jobs.h"
#include "jobs/job_file.h"
#include "jobs/jobs.h"
#include "jobs/upload_status_bridge.h"
#include "media/compression.h"
#include "media/output_format.h"
#include "media/storage.h"
#include "platform/process.h"
#include "store/store.h"
#include "uploader/uploader.h"

namespace jobs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A maxEventDuration below 1 minute caps clips at this many minutes.
constexpr int64_t kDefaultMaxEventMinutes = 30;
constexpr auto kChunkLength = 2s;
constexpr double kShortestPartSeconds = 0.001;
// FFmpeg copies a one-minute segment in well under a second and a whole
// half-hour clip in seconds; these only stop a run that hangs.
constexpr auto kPartDeadline = 10min;
constexpr auto kJoinDeadline = 30min;
constexpr auto kProbeDeadline = 20s;
// Parts of one cut (and the probes of its files' pictures) run side by side:
// most of a run's time is the program's start.
constexpr size_t kParallelRuns = 2;
constexpr auto kCloudClientTimeout = 30s;
constexpr auto kMarkRecordedDeadline = 15s;

// Never destroyed, either of them: their tasks may outlive the statics at
// the end of the process.
// Three cuts at most hold FFmpeg runs and the cloud record at once.
app::TaskLine& cutLine() {
  static auto* line = new app::TaskLine(3, log(), "[event] A clip task ended with an exception");
  return *line;
}
// Cut clips are handed to the compression queue one after the other: while
// that queue is full, the clips waiting for room hold no thread each.
app::TaskLine& handOnLine() {
  static auto* line = new app::TaskLine(1, log(), "[event] A clip task ended with an exception");
  return *line;
}

std::atomic<bool> keepExtractionFolder{false};

// One file of the history that the cut uses.
struct SegmentFile {
  std::string path;
  base::Time start;
  base::Time end;
  // When it holds pictures; read before the cut.
  std::vector<TimeSpan> pictures = {};
};

struct FileFacts {
  int64_t size = 0;
  base::Time modified;
};

std::optional<FileFacts> regularFileFacts(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileFacts{info.st_size, base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)};
}

double secondsOf(std::chrono::nanoseconds span) { return std::chrono::duration<double>(span).count(); }

void failWithCode(const std::string& proofId, std::string_view code, const i18n::Params& params = {}) {
  UpdateJobStatus(proofId, std::string(models::kJobError), 0, i18n::T("", code, params).Message);
}

// A piece of a file name that came from outside (a proof id, a scanned
// code): whatever it holds, the name stays one name in its folder.
std::string safeNamePiece(std::string_view piece) {
  std::string safe(piece);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return safe;
}

std::optional<int> parseDecimal(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

int64_t maxEventMinutes() {
  const int64_t minutes = store::Read([](const store::Config& config) { return config.Settings.maxEventDuration; });
  return minutes < 1 ? kDefaultMaxEventMinutes : minutes;
}

// The end after the cap of maxEventDuration, written into the record.
base::Time capEnd(models::ActiveEvent& event, const models::ActiveEvent& facts, base::Time end) {
  const int64_t maxMinutes = maxEventMinutes();
  const base::Time limit = facts.startTime + std::chrono::minutes(maxMinutes);
  if (end > limit) {
    log().Warn()
        .Str("proofID", facts.proofId)
        .Str("start", base::FormatRFC3339Nano(facts.startTime))
        .Str("end", base::FormatRFC3339Nano(end))
        .Int("maxMin", maxMinutes)
        .Msg("[event] Event duration exceeds MaxEventDuration, capping endTime");
    end = limit;
  }
  ChangeJob(event, [end](models::ActiveEvent& job) { job.endTime = end; });
  // The cut waits for the last segment first; a crash meanwhile must find
  // the end it will cut to.
  if (end != facts.endTime) (void)persistJobs();
  return end;
}

// The event's camera, else the first camera of its station.
std::string cameraOf(const models::ActiveEvent& event) {
  if (!event.cameraId.empty()) return event.cameraId;
  return store::Read([&](const store::Config& config) -> std::string {
    for (const models::Location& station : config.Locations) {
      if (station.id == event.locationId && !station.cameraIds.empty()) return station.cameraIds.front();
    }
    return "";
  });
}

// The measured key-frame interval plus a second: a cut copies whole groups
// of pictures, so the window reaches one interval beyond the event.
std::chrono::nanoseconds marginOf(const std::string& cameraId) {
  const auto camera = store::GetCameraByID(cameraId);
  const double gop = camera ? camera->gopSeconds : 0;
  const auto second = std::chrono::nanoseconds(1s);
  if (gop <= 0) return second;
  return second + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(gop));
}

// Every hour folder of the camera from the hour of from to that of to, once.
std::vector<std::string> hourFolders(const std::string& cameraId, base::Time from, base::Time to) {
  std::vector<std::string> folders;
  auto add = [&](base::Time t) {
    std::string folder = capture::GetCameraStorageDir(cameraId, t);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (base::Time t = from; t <= to; t += 1h) add(t);
  add(to);
  return folders;
}

// The segments, then the MP4 chunks, then the WebM chunks of the folder,
// each kind in name order. A missing folder has none.
std::vector<std::string> historyFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  auto take = [&](std::string_view prefix, std::string_view suffix) {
    for (const auto& name : names) {
      if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size()) {
        files.push_back((fs::path(folder) / name).string());
      }
    }
  };
  take("rec_", ".ts");
  take("chunk_", ".mp4");
  take("chunk_", ".webm");
  return files;
}

// The file's span: from its name's start to the earlier of its nominal end
// and its last write (a file still being written ends there). Empty,
// unreadable and unrecognised files have none.
std::optional<SegmentFile> timeFile(const std::string& path) {
  const auto facts = regularFileFacts(path);
  if (!facts || facts->size == 0) return std::nullopt;
  const auto timing = mediaSegmentTiming(path);
  if (!timing) return std::nullopt;
  base::Time end = std::min(timing->start + timing->length, facts->modified);
  if (end <= timing->start && fs::path(path).filename().string().starts_with("chunk_")) {
    end = timing->start + kChunkLength;
  }
  return SegmentFile{path, timing->start, end};
}

// "1" and "sub" for the second camera of a station with more cameras, "0"
// and "main" for the first, "0" and "single" otherwise.
std::pair<std::string, std::string> cameraRoleOf(const std::string& locationId, const std::string& cameraId) {
  using Role = std::pair<std::string, std::string>;
  return store::Read([&](const store::Config& config) -> Role {
    for (const models::Location& station : config.Locations) {
      if (station.id != locationId || station.cameraIds.size() < 2) continue;
      if (station.cameraIds[1] == cameraId) return {"1", "sub"};
      if (station.cameraIds[0] == cameraId) return {"0", "main"};
    }
    return {"0", "single"};
  });
}

// The clip's path when the event was given none: the storage folder's day
// folder of the start, and a name made of the event's facts.
std::string fallbackTarget(const models::ActiveEvent& event, const std::string& cameraId) {
  const base::LocalTime day = base::ToLocal(event.startTime);
  const auto [index, role] = cameraRoleOf(event.locationId, cameraId);
  const int64_t nanos = event.unixNano != 0 ? event.unixNano : base::Now().time_since_epoch().count();
  const std::string name = fmt::format("{}_{}_{}_{}_{}_{}_{}.mp4", safeNamePiece(event.proofId),
                                       safeNamePiece(event.videoType.empty() ? "unknown" : event.videoType),
                                       safeNamePiece(event.code.empty() ? "record" : event.code),
                                       event.startTime.UnixSeconds(), index, role, nanos);
  return (fs::path(media::GetStoragePath()) / fmt::format("{:04d}", day.year) / fmt::format("{:02d}", day.month) /
          fmt::format("{:02d}", day.day) / name)
      .string();
}

// The cut's private folder for its parts and their list: a work folder
// beside the clip (mode 0700, hidden, locked while the cut runs), so that a
// cut needs room only on the disk its clip goes to, never on the data disk.
// Removed with the object unless the configuration keeps it for inspection.
class PartsFolder {
 public:
  explicit PartsFolder(const std::string& target) {
    auto made = base::WorkFolder::Beside(target);
    if (!made) {
      error_ = made.error().message();
      return;
    }
    folder_.emplace(std::move(*made));
  }
  ~PartsFolder() {
    if (folder_ && keepExtractionFolder.load()) folder_->Keep();
  }
  PartsFolder(const PartsFolder&) = delete;
  PartsFolder& operator=(const PartsFolder&) = delete;

  std::string path() const { return folder_ ? folder_->path() : ""; }
  const std::string& error() const { return error_; }

 private:
  std::optional<base::WorkFolder> folder_;
  std::string error_;
};

std::string runOutput(const base::Result<platform::RunResult>& run) {
  if (!run) return run.error().message();
  return run->out + run->err;
}

// The disk's reason when FFmpeg's output says that the disk it wrote to
// ran out of room (FFmpeg words the system's error as strerror does), or "".
std::string diskSpaceReason(const std::string& output) {
  for (const int code : {ENOSPC, EDQUOT}) {
    const std::string reason = std::strerror(code);
    if (base::Contains(output, reason)) return reason;
  }
  return "";
}

// The disk's reason when a run ran out of room, whatever its exit: FFmpeg
// ends well, leaving its output empty, when the disk is full as it writes
// out a short output at its end.
std::string outOfRoom(const base::Result<platform::RunResult>& run) {
  return run ? diskSpaceReason(run->out + run->err) : "";
}

// Why a run failed, for the job: how it ended, or the disk's reason, which
// the operator can act on. FFmpeg's output itself is only logged.
std::string runError(const base::Result<platform::RunResult>& run) {
  if (!run) return run.error().message();
  if (run->timedOut) return "ffmpeg did not finish in time";
  if (std::string full = diskSpaceReason(run->out + run->err); !full.empty()) return full;
  return run->status.describe();
}

// The job's text for a failure of the cut's own writes. Everything the cut
// writes goes beside the clip, so a cut that ran out of room says which
// disk to free: the storage disk, at the clip's folder.
std::string writeFailure(const std::string& text, const std::string& target) {
  const std::string full = diskSpaceReason(text);
  if (full.empty()) return text;
  return fmt::format("{} on the storage disk ({})", full, fs::path(target).parent_path().string());
}

// Cuts the part of the file that lies in the window into the folder; the
// part's path, or none when nothing usable came out, or the disk's reason
// when the folder's disk ran out of room: a clip without that part would
// miss a piece of the order, so the cut ends.
base::Result<std::optional<std::string>> cutPart(size_t k, const SegmentFile& file, base::Time windowStart,
                                                 base::Time windowEnd, const std::string& folder) {
  const base::Time partStart = std::max(windowStart, file.start);
  const base::Time partEnd = std::min(windowEnd, file.end);
  const double offset = secondsOf(partStart - file.start);
  const double length = secondsOf(partEnd - partStart);
  if (length <= kShortestPartSeconds) return std::nullopt;

  const std::string part = (fs::path(folder) / fmt::format("part_{}.ts", k)).string();
  std::vector<std::string> argv = {app::GetFFmpegPath(), "-loglevel", "error", "-i", file.path,
                                   "-ss", fmt::format("{:.3f}", offset), "-t", fmt::format("{:.3f}", length)};
  if (base::EqualFold(fs::path(file.path).extension().string(), ".webm")) {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  } else {
    argv.insert(argv.end(), {"-c", "copy"});
  }
  argv.insert(argv.end(), {"-avoid_negative_ts", "make_zero", "-y", part});

  auto run = platform::Run(argv, kPartDeadline);
  const std::string full = outOfRoom(run);
  if (!run || run->timedOut || !run->status.ok() || !full.empty()) {
    log().Error().Uint("part", k).Str("path", file.path).Str("output", runOutput(run)).Msg(
        "[event] Failed to extract part");
    if (!full.empty()) return base::Fail(full);
    return std::nullopt;
  }
  const auto facts = regularFileFacts(part);
  if (!facts || facts->size == 0) {
    log().Warn().Uint("part", k).Str("path", file.path).Msg("[event] Extracted part is empty, skipping");
    return std::nullopt;
  }
  return part;
}

// Runs work(k) for every k below count, a few at once; returns when all ran.
void forEachSideBySide(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t k = next++; k < count; k = next++) work(k);
  };
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < std::min(kParallelRuns, count); ++i) helpers.emplace_back(drain);
  drain();
}

// The parts of every file, in the files' order, or the disk's reason when
// one ran out of room; a few FFmpeg runs at once.
base::Result<std::vector<std::string>> cutParts(const std::vector<SegmentFile>& files, base::Time windowStart,
                                                base::Time windowEnd, const std::string& folder) {
  std::vector<base::Result<std::optional<std::string>>> cut(files.size());
  forEachSideBySide(files.size(), [&](size_t k) { cut[k] = cutPart(k, files[k], windowStart, windowEnd, folder); });
  std::vector<std::string> parts;
  for (auto& part : cut) {
    if (!part) return std::unexpected(part.error());
    if (*part) parts.push_back(std::move(**part));
  }
  return parts;
}

base::Status writeConcatList(const std::string& listPath, const std::vector<std::string>& parts) {
  std::ofstream out(listPath, std::ios::binary | std::ios::trunc);
  if (!out) return base::Failf("open {}: {}", listPath, std::strerror(errno));
  for (const auto& part : parts) out << concatListLine(base::ReplaceAll(part, "\\", "/"));
  out.flush();
  if (!out) return base::Failf("write {}: {}", listPath, std::strerror(errno));
  return base::Ok();
}

// The clip's length in seconds as ffprobe reads it; none when it cannot.
std::optional<double> probeDuration(const std::string& path) {
  auto run = platform::Run({app::GetFFprobePath(), "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", path},
                           kProbeDeadline);
  if (!run || run->timedOut || !run->status.ok()) return std::nullopt;
  const std::string text(base::TrimSpace(run->out));
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0)) return std::nullopt;
  return seconds;
}

// The presentation times (seconds) of the video packets of a file; none
// when ffprobe cannot read it.
std::optional<std::vector<double>> videoPacketTimes(const std::string& path) {
  auto run = platform::Run({app::GetFFprobePath(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time", "-of", "csv=p=0", path},
                           kProbeDeadline);
  if (!run || run->timedOut || !run->status.ok()) return std::nullopt;
  std::vector<double> times;
  for (const auto& line : base::Split(run->out, "\n")) {
    std::string text(base::TrimSpace(line));
    while (!text.empty() && text.back() == ',') text.pop_back();
    if (text.empty()) continue;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) times.push_back(seconds);
  }
  return times;
}

// When the file holds pictures: a segment's from its packets (a camera that
// stalled left a pause in it, or it ends before its last write); a chunk, or
// a segment ffprobe cannot read, by its name and last write.
std::vector<TimeSpan> picturesOf(const SegmentFile& file) {
  const std::vector<TimeSpan> nominal{{file.start, file.end}};
  if (!fs::path(file.path).filename().string().starts_with("rec_")) return nominal;
  const auto times = videoPacketTimes(file.path);
  if (!times) return nominal;
  return PictureSpans(file.start, *times);
}

void readPictures(std::vector<SegmentFile>& files) {
  forEachSideBySide(files.size(), [&](size_t k) { files[k].pictures = picturesOf(files[k]); });
}

double coveredSeconds(const std::vector<SegmentFile>& files, base::Time windowStart, base::Time windowEnd) {
  std::vector<TimeSpan> spans;
  for (const auto& file : files) spans.insert(spans.end(), file.pictures.begin(), file.pictures.end());
  return secondsOf(CoveredWithin(std::move(spans), windowStart, windowEnd));
}

// A clip that holds too little of its event is no proof of it: the job ends
// with the reason, and no clip is kept.
bool holdsEnough(const std::string& proofId, const std::string& target, double windowSeconds, double covered) {
  if (CoversEnough(windowSeconds, covered)) return true;
  log().Warn().Str("proofID", proofId).Float("covered", covered).Float("window", windowSeconds)
      .Msg("[event] The camera's video covers too little of the event");
  std::error_code ignored;
  fs::remove(target, ignored);
  failWithCode(proofId, "EVENT_ERROR_MOSTLY_NO_VIDEO",
               {{"covered", fmt::format("{:.1f}", covered)}, {"window", fmt::format("{:.0f}", windowSeconds)}});
  return false;
}

struct SaveChoice {
  bool cloud = false;
  bool deleteAfterUpload = false;
};

SaveChoice saveChoice() {
  return store::Read([](const store::Config& config) {
    return SaveChoice{config.Settings.saveMode == "cloud", config.Settings.deleteFileAfterUpload};
  });
}


// The files of the camera's history that overlap the window, earliest
// first; fails the job when there are none.
std::optional<std::vector<SegmentFile>> relevantFiles(const models::ActiveEvent& facts, const std::string& cameraId,
                                                      base::Time windowStart, base::Time windowEnd, base::Time end) {
  // A segment that began up to one length before the window's start may
  // still hold it: at the start of an hour that is the hour before.
  const base::Time earliest = windowStart - std::chrono::seconds(capture::kSegmentSeconds);
  std::vector<std::string> candidates;
  for (const auto& folder : hourFolders(cameraId, earliest, windowEnd)) {
    for (auto& file : historyFilesIn(folder)) candidates.push_back(std::move(file));
  }
  if (candidates.empty()) {
    log().Warn().Str("cameraID", cameraId).Msg("[event] No segments found for camera");
    failWithCode(facts.proofId, "EVENT_ERROR_NO_SEGMENTS");
    return std::nullopt;
  }
  std::vector<SegmentFile> kept;
  for (const auto& path : candidates) {
    auto file = timeFile(path);
    if (file && file->end > windowStart && file->start < windowEnd) kept.push_back(std::move(*file));
  }
  if (kept.empty()) {
    log().Warn()
        .Str("cameraID", cameraId)
        .Str("start", base::FormatRFC3339Nano(facts.startTime))
        .Str("end", base::FormatRFC3339Nano(end))
        .Msg("[event] No relevant segments found for range");
    failWithCode(facts.proofId, "EVENT_ERROR_NO_RELEVANT_SEGMENTS");
    return std::nullopt;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return kept;
}

// Ends the job for a write of the cut that failed.
void failWrite(const std::string& proofId, const std::string& target, const std::string& error) {
  failWithCode(proofId, "EVENT_ERROR_EXTRACTION_FAILED", {{"error", writeFailure(error, target)}});
}

// Cuts the parts of the files and joins them into target; false when the
// job failed. The parts' folder is gone when it returns, so the parts are
// never written back to the disk.
bool cutAndJoin(const std::string& proofId, const std::string& cameraId, const std::vector<SegmentFile>& files,
                base::Time windowStart, base::Time windowEnd, const std::string& target) {
  PartsFolder folder(target);
  if (folder.path().empty()) {
    failWrite(proofId, target, folder.error());
    return false;
  }
  const auto parts = cutParts(files, windowStart, windowEnd, folder.path());
  if (!parts) {
    failWrite(proofId, target, parts.error().message());
    return false;
  }
  if (parts->empty()) {
    log().Error().Str("cameraID", cameraId).Msg("[event] No clips extracted for camera");
    failWithCode(proofId, "EVENT_ERROR_NO_CLIPS");
    return false;
  }
  const std::string listPath = (fs::path(folder.path()) / "parts.txt").string();
  if (auto written = writeConcatList(listPath, *parts); !written) {
    log().Error().Err(written.error()).Msg("[event] Failed to create concat list");
    failWrite(proofId, target, written.error().message());
    return false;
  }
  // Joined under the clip's partial name: a cut that fails or is killed
  // leaves no clip that the recovery or a player would take for a whole one.
  auto aside = base::PartialFile::Beside(target);
  if (!aside) {
    failWrite(proofId, target, aside.error().message());
    return false;
  }
  std::vector<std::string> argv = {app::GetFFmpegPath(), "-loglevel", "error", "-f", "concat", "-safe", "0",
                                   "-i", listPath, "-c", "copy", "-y"};
  for (std::string& arg : media::outputArgs(target, aside->path())) argv.push_back(std::move(arg));
  auto join = platform::Run(argv, kJoinDeadline);
  if (!join || join->timedOut || !join->status.ok() || !outOfRoom(join).empty()) {
    log().Error().Str("proofID", proofId).Str("outPath", target).Str("output", runOutput(join)).Msg(
        "[event] Extraction failed (concat)");
    failWrite(proofId, target, runError(join));
    return false;
  }
  if (auto named = aside->Commit(); !named) {
    failWrite(proofId, target, named.error().message());
    return false;
  }
  return true;
}

// The joined clip's size, length and hash, stored in the job; none when
// the join left no clip.
std::optional<ClipFacts> measureClip(const std::string& proofId, const std::string& target, double windowSeconds) {
  const auto clip = regularFileFacts(target);
  if (!clip || clip->size == 0) {
    log().Error().Str("proofID", proofId).Str("outPath", target).Msg("[event] Extraction failed (concat)");
    failWithCode(proofId, "EVENT_ERROR_EXTRACTION_FAILED", {{"error", "the joined clip is empty"}});
    return std::nullopt;
  }
  // Hashed while ffprobe starts. The clip can be shorter than the window
  // (gaps in the history, cuts at key frames): the cloud is told what the
  // file holds.
  auto hashing = std::async(std::launch::async, [&target] { return uploader::CalculateFileXXHash(target); });
  ClipFacts facts{clip->size, probeDuration(target).value_or(windowSeconds), ""};
  auto hash = hashing.get();
  if (hash) {
    facts.xxHash = *hash;
  } else {
    log().Warn().Err(hash.error()).Str("path", target).Msg("[event] Failed to calculate XXHash");
  }
  // One write of the job file for all three: each one costs the write-back
  // of the clip just made.
  ChangeJob(proofId, [&facts](models::ActiveEvent& job) {
    job.fileSize = facts.size;
    job.duration = facts.duration;
    if (!facts.xxHash.empty()) {
      job.xxHash = facts.xxHash;
      job.xxHashAt = base::Now();
    }
    job.LastBroadcastAt = base::Now();
  });
  PublishJob(proofId);
  return facts;
}

// Records the clip on the cloud and hands it on; the job ends "SUCCESS" in
// local mode, or follows the upload in cloud mode.
void handOn(const models::ActiveEvent& job, const std::string& target, const ClipFacts& clip) {
  const SaveChoice choice = saveChoice();
  if (auto recorded = markClipRecorded(job, clip, kMarkRecordedDeadline); !recorded) {
    log().Error().Err(recorded.error()).Str("proofID", job.proofId).Msg(
        "[event] Failed to record Kivandor media metadata");
    if (choice.cloud) {
      UpdateJobStatus(job.proofId, std::string(models::kJobError), 0, recorded.error().message());
      return;
    }
  }
  if (choice.cloud) UpdateJobStatus(job.proofId, std::string(models::kJobUploading), 0, "");
  handOnLine().Add([proofId = job.proofId, target, choice] {
    media::EnqueueCompress({.proofId = proofId,
                               .filePath = target,
                               .isUpload = choice.cloud,
                               .compress = false,
                               .deleteAfterUpload = choice.deleteAfterUpload});
    if (choice.cloud) {
      // One follower per upload, for as long as the upload runs.
      app::Go([proofId, target] { bridgeUploadStatus(proofId, target); });
    } else {
      UpdateJobStatus(proofId, std::string(models::kJobSuccess), 100, "");
    }
  });
}

// What the cut knows before its wait for the last segment.
struct CutPlan {
  std::shared_ptr<models::ActiveEvent> event;
  models::ActiveEvent facts;  // a copy, with the capped end
  base::Time end;
  std::string cameraId;
};

// The end capped and the camera found; fails the job when it has none.
std::optional<CutPlan> planCut(std::shared_ptr<models::ActiveEvent> event, base::Time endTime) {
  CutPlan plan{std::move(event), {}, {}, {}};
  plan.facts = CopyOf(*plan.event);
  plan.end = capEnd(*plan.event, plan.facts, endTime);
  plan.cameraId = cameraOf(plan.facts);
  if (plan.cameraId.empty()) {
    log().Error().Str("locationID", plan.facts.locationId).Msg("[event] Could not find primary camera for location");
    failWithCode(plan.facts.proofId, "EVENT_ERROR_NO_CAMERA");
    return std::nullopt;
  }
  return plan;
}

// What the cut knows once the history has been read.
struct PreparedCut {
  models::ActiveEvent facts;
  std::string cameraId;
  base::Time windowStart;
  base::Time windowEnd;
  base::Time end;  // the event's
  std::vector<SegmentFile> files;
  std::string target;
};

// After the wait: the window, the files in it and the clip's folder; fails
// the job when the history has nothing for it. The job's latest state is on
// the disk (in the journal) before anything of its clip is made, so that a
// crash during the cut leaves it there to be cut again.
std::optional<PreparedCut> prepareCut(const CutPlan& plan) {
  const std::chrono::nanoseconds margin = marginOf(plan.cameraId);
  PreparedCut cut{plan.facts, plan.cameraId, plan.facts.startTime - margin, plan.end + margin, plan.end, {}, {}};
  auto files = relevantFiles(cut.facts, cut.cameraId, cut.windowStart, cut.windowEnd, plan.end);
  if (!files) return std::nullopt;
  cut.files = std::move(*files);
  cut.target = cut.facts.filePath.empty() ? fallbackTarget(cut.facts, cut.cameraId) : cut.facts.filePath;
  std::error_code ignored;
  fs::create_directories(fs::path(cut.target).parent_path(), ignored);
  (void)persistJobs();
  return cut;
}

// Where the window the clip is judged by ends: at the window's end, unless
// the capture stopped between the event's end and it (the service went
// down with it: an exit, an update, a crash), since no camera films for a
// capture that does not run. A camera that stopped sending before the
// event's end still has that time counted.
base::Time judgedWindowEnd(const PreparedCut& cut) {
  base::Time filmedUntil = cut.windowStart;
  for (const SegmentFile& file : cut.files) filmedUntil = std::max(filmedUntil, file.end);
  return std::min(cut.windowEnd, std::max(cut.end, filmedUntil));
}

// The cut itself, in its turn among the cuts. How much of the window the
// camera's pictures fill is judged before the cut, and again from what the
// joined clip holds.
void cutClip(PreparedCut cut) {
  const std::string& proofId = cut.facts.proofId;
  UpdateJobStatus(proofId, std::string(models::kJobExtracting), 0, "");
  SetJobFilePath(proofId, cut.target);
  const base::Time judgedEnd = judgedWindowEnd(cut);
  const double windowSeconds = secondsOf(judgedEnd - cut.windowStart);
  readPictures(cut.files);
  if (!holdsEnough(proofId, cut.target, windowSeconds, coveredSeconds(cut.files, cut.windowStart, judgedEnd))) {
    return;
  }
  if (!cutAndJoin(proofId, cut.cameraId, cut.files, cut.windowStart, cut.windowEnd, cut.target)) return;
  const auto clip = measureClip(proofId, cut.target, windowSeconds);
  if (!clip || !holdsEnough(proofId, cut.target, windowSeconds, clip->duration)) return;
  handOn(cut.facts, cut.target, *clip);
}

}  // namespace

std::optional<SegmentTiming> mediaSegmentTiming(const std::string& path) {
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (name.starts_with("chunk_")) {
    const std::string_view rest = std::string_view(name).substr(6);
    const size_t split = rest.find('_');
    if (split == std::string_view::npos) return std::nullopt;
    int64_t millis = 0;
    const std::string_view digits = rest.substr(0, split);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    if (error != std::errc() || end != digits.data() + digits.size() || millis <= 0) return std::nullopt;
    return SegmentTiming{base::Time::FromUnix(millis / 1000, (millis % 1000) * 1'000'000), kChunkLength};
  }
  if (!name.starts_with("rec_") || !name.ends_with(".ts")) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(4, name.size() - 4 - 3);
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto minute = parseDecimal(stem.substr(0, dash));
  const auto second = parseDecimal(stem.substr(dash + 1));
  const fs::path hourDir = file.parent_path();
  const fs::path dayDir = hourDir.parent_path();
  const fs::path monthDir = dayDir.parent_path();
  const auto hour = parseDecimal(hourDir.filename().string());
  const auto day = parseDecimal(dayDir.filename().string());
  const auto month = parseDecimal(monthDir.filename().string());
  const auto year = parseDecimal(monthDir.parent_path().filename().string());
  if (!minute || !second || !hour || !day || !month || !year) return std::nullopt;
  return SegmentTiming{base::FromLocal(*year, *month, *day, *hour, *minute, *second),
                       std::chrono::seconds(capture::kSegmentSeconds)};
}

std::string concatListLine(const std::string& path) {
  // Inside single quotes FFmpeg takes every character as it is; a quote
  // closes the quoted run, is given escaped, and opens a new one.
  return "file '" + base::ReplaceAll(path, "'", "'\\''") + "'\n";
}

base::Status markClipRecorded(const models::ActiveEvent& job, const ClipFacts& clip, std::chrono::seconds deadline) {
  auto client = cloud::NewDeviceClient(kCloudClientTimeout);
  if (!client) return std::unexpected(client.error());
  cloud::RecordedMetadata metadata;
  metadata.duration = clip.duration;
  metadata.fileSize = clip.size;
  metadata.xxhash = clip.xxHash;
  metadata.videoCodec = job.videoCodec;
  metadata.sourceType = job.sourceType;
  metadata.width = job.width;
  metadata.height = job.height;
  return client->MarkRecorded(base::Context::WithTimeout(deadline), job.proofId, metadata);
}

std::optional<base::Time> historyEndFor(const models::ActiveEvent& event, base::Time before) {
  const std::string cameraId = cameraOf(event);
  if (cameraId.empty()) return std::nullopt;
  // A segment holding the start began up to one length before it; nothing
  // after the time limit is cut anyway.
  const base::Time from = event.startTime - std::chrono::seconds(capture::kSegmentSeconds);
  const base::Time to = std::min(before, event.startTime + std::chrono::minutes(maxEventMinutes()));
  std::optional<base::Time> end;
  for (const auto& folder : hourFolders(cameraId, from, std::max(from, to))) {
    for (const auto& path : historyFilesIn(folder)) {
      const auto file = timeFile(path);
      if (!file || file->start >= before || file->end <= event.startTime) continue;
      if (!end || file->end > *end) end = file->end;
    }
  }
  return end;
}

void SetKeepExtractionFolder(bool keep) { keepExtractionFolder = keep; }

void extractAndQueueEventClip(std::shared_ptr<models::ActiveEvent> event, base::Time endTime) {
  auto plan = planCut(std::move(event), endTime);
  if (!plan) return;
  std::this_thread::sleep_for(CurrentJobTimings().segmentFlushWait);
  auto cut = prepareCut(*plan);
  if (!cut) return;
  cutLine().Run([&cut] { cutClip(std::move(*cut)); });
}

void extractEventClipLater(std::shared_ptr<models::ActiveEvent> event, base::Time endTime) {
  auto plan = planCut(std::move(event), endTime);
  if (!plan) return;
  (void)app::After(CurrentJobTimings().segmentFlushWait, [plan = std::move(*plan)] {
    auto cut = prepareCut(plan);
    if (!cut) return;
    cutLine().Add([cut = std::move(*cut)]() mutable { cutClip(std::move(cut)); });
  });
}

}  // namespace jobs
