#include "media/compression.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "base/blocking_queue.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "media/config_routes.h"
#include "media/output_format.h"
#include "media/storage.h"
#include "platform/paths.h"
#include "tools/ffmpeg_progress.h"
#include "tools/progress_stream.h"
#include "tools/tool_paths.h"
#include "tools/video_info.h"
#include "uploader/uploader.h"

namespace media {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How long a relay waits for the next upload line before it looks again; the
// upload itself has a time limit, so the queue does close.
constexpr auto kUploadLineWait = 1min;
// Finished states kept; the oldest go first. Without a bound every clip ever
// compressed would stay in memory.
constexpr size_t kMaxFinishedStates = 1000;

struct CompTaskState {
  std::string proofId;
  std::string itemId;
  std::string status;
  int progress = 0;
  base::Time completedAt;
  std::string md5;
  std::string size;
  std::string errorMsg;
  std::string uploadResponse;
};

// A state that keeps only the job's identifiers from before.
CompTaskState stateOf(const CompressionJob& job, std::string status, int progress = 0) {
  CompTaskState state;
  state.proofId = job.proofId;
  state.itemId = job.itemId;
  state.status = std::move(status);
  state.progress = progress;
  return state;
}

// Lock order: the state lock, then the subscribers' own lock (a progress
// update sends its line while it holds the state lock).
std::mutex stateMu;
std::map<std::string, CompTaskState> states;
base::LineSubscribers subscribers(tools::kProgressQueueCapacity);

// Never destroyed: the worker waits on it for as long as the process runs.
base::BlockingQueue<CompressionJob>& queue = *new base::BlockingQueue<CompressionJob>(kCompressionQueueCapacity);

std::atomic<int64_t> hashPauseMs{1000};

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

std::string baseName(const std::string& path) {
  const fs::path p(path);
  return p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
}

// The text from the last "." of the last path element, "" without one.
std::string extensionOf(const std::string& path) {
  const std::string name = baseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

bool isRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string queuedLine(const std::string& path) {
  return tools::ProgressLine("queued").Int("progress", 0).Str("file", baseName(path));
}
std::string compressingLine(const std::string& path, int percent) {
  return tools::ProgressLine("compressing").Int("progress", percent).Str("file", baseName(path));
}
std::string successLine(const std::string& path, const std::string& md5, const std::string& size) {
  return tools::ProgressLine("success").Str("file", baseName(path)).Str("md5", md5).Str("size", size);
}
std::string uploadQueuedLine(const std::string& path) {
  return tools::ProgressLine("upload_queued").Str("file", baseName(path));
}
std::string errorLine(const std::string& message) { return tools::ProgressLine("error").Str("message", message); }

// Objects with their keys in sorted order, at every depth.
api::Json sortedKeys(const api::Json& value) {
  if (value.is_array()) {
    api::Json list = api::Json::array();
    for (const auto& item : value) list.push_back(sortedKeys(item));
    return list;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  api::Json object = api::Json::object();
  for (const auto& key : keys) object[key] = sortedKeys(value.at(key));
  return object;
}

bool isFinished(const CompTaskState& state) {
  return state.status == "success" || state.status == "error" || state.status == "uploaded" ||
         state.status == "upload_failed";
}

// Called with stateMu held, after a job has finished.
void forgetOldestFinishedLocked() {
  size_t finished =
      std::count_if(states.begin(), states.end(), [](const auto& entry) { return isFinished(entry.second); });
  while (finished > kMaxFinishedStates) {
    auto oldest = states.end();
    for (auto it = states.begin(); it != states.end(); ++it) {
      if (isFinished(it->second) && (oldest == states.end() || it->second.completedAt < oldest->second.completedAt)) {
        oldest = it;
      }
    }
    states.erase(oldest);
    --finished;
  }
}

JobStatus statusOf(const std::string& path, const CompTaskState& state) {
  return JobStatus{state.proofId,     state.itemId, baseName(path), path,
                   state.status,      state.progress, state.completedAt, state.md5,
                   state.size,        state.errorMsg, state.uploadResponse};
}

// A job that ends without a result of its own: its state says why, and its
// followers are let go after the line (when there is one).
void failJob(const CompressionJob& job, const std::string& status, const std::string& message,
             const std::string& line) {
  {
    std::lock_guard lock(stateMu);
    CompTaskState& state = states[job.filePath];
    state.proofId = job.proofId;
    state.itemId = job.itemId;
    state.status = status;
    state.errorMsg = message;
    state.completedAt = base::Now();
    forgetOldestFinishedLocked();
    subscribers.SendLastAndClose(job.filePath, line);
  }
}

// The raw name is taken: the source is never moved over another file.
void refuseRawName(const CompressionJob& job, const base::Error& error) {
  log().Error().Str("path", job.filePath).Err(error).Msg("[recorder] failed to rename for compression");
  const std::string message = "failed to rename for compression: " + error.message();
  failJob(job, "error", message, errorLine(message));
}

void restoreRaw(const std::string& raw, const std::string& path) {
  std::error_code ec;
  fs::rename(raw, path, ec);
  if (ec) {
    log().Error().Str("raw", raw).Str("path", path).Err(ec.message()).Msg("[recorder] failed to restore raw file");
  }
}

// Re-encodes the file in place, keeping its source as the raw file. False
// when the job has ended here.
//
// The clip keeps its name, whole, all the while: FFmpeg writes the encoded
// clip under its partial name, and only once it has ended well does the
// source move to the raw name and the encoded clip take the clip's name.
// A compression that fails or is killed leaves the source where it was.
bool reencode(const CompressionJob& job) {
  const std::string& path = job.filePath;
  const std::string raw = path + ".raw" + extensionOf(path);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(raw, ec))) {
    refuseRawName(job, base::Error(fmt::format("rename {} {}: {}", path, raw, std::strerror(EEXIST))));
    return false;
  }
  auto aside = base::PartialFile::Beside(path);
  if (!aside) {
    log().Error().Err(aside.error()).Str("path", path).Msg("[recorder] failed to start compression");
    failJob(job, "error", aside.error().message(),
            errorLine("failed to start compression: " + aside.error().message()));
    return false;
  }
  const auto size = fs::file_size(path, ec);
  log().Info().Str("path", path).Int("size", ec ? 0 : static_cast<int64_t>(size)).Msg(
      "[recorder] starting compression");
  const double duration = tools::GetVideoInfo(path).duration;
  if (duration == 0) {
    log().Warn().Str("path", path).Msg("[recorder] could not determine duration, progress will be unavailable");
  }

  std::vector<std::string> argv = {tools::getBinaryPath("ffmpeg"), "-hide_banner", "-nostdin", "-y", "-i", path,
                                   "-c:v", "libx264", "-preset", job.preset, "-crf", job.crf,
                                   "-pix_fmt", "yuv420p", "-c:a", "copy", "-progress", "pipe:1"};
  for (std::string& arg : outputArgs(path, aside->path())) argv.push_back(std::move(arg));
  auto run = tools::RunWithProgress(
      argv,
      [&] {
        std::lock_guard lock(stateMu);
        states[path] = stateOf(job, "compressing");
        subscribers.Send(path, compressingLine(path, 0));
      },
      [&](std::string_view line) {
        const auto percent = tools::progressPercent(line, duration);
        if (!percent) return;
        std::lock_guard lock(stateMu);
        auto it = states.find(path);
        if (it == states.end() || it->second.progress >= *percent) return;
        it->second = stateOf(job, "compressing", *percent);
        subscribers.Send(path, compressingLine(path, *percent));
      });
  if (!run) {
    log().Error().Err(run.error()).Str("path", path).Msg("[recorder] failed to start compression");
    failJob(job, "error", run.error().message(), errorLine("failed to start compression: " + run.error().message()));
    return false;
  }
  if (!run->status.ok()) {
    log().Error().Str("stderr", run->errors).Str("path", path).Msg("[recorder] compression failed");
    const std::string message = base::ReplaceAll(base::ReplaceAll(run->errors, "\n", " "), "\"", "'");
    failJob(job, "error", message, errorLine("compression failed"));
    return false;
  }
  if (auto moved = base::RenameNoReplace(path, raw); !moved) {
    refuseRawName(job, moved.error());
    return false;
  }
  if (auto named = aside->Commit(); !named) {
    log().Error().Err(named.error()).Str("path", path).Msg("[recorder] compression failed");
    restoreRaw(raw, path);
    failJob(job, "error", named.error().message(), errorLine("compression failed"));
    return false;
  }
  log().Info().Str("path", path).Str("raw", raw).Msg("[recorder] compression finished (raw kept)");
  return true;
}

// The upload's outcome, from its status line, which then goes to the file's
// followers as their last.
void finishUpload(const CompressionJob& job, const std::string& line) {
  const auto parsed = api::ParseJSON(line);
  std::lock_guard lock(stateMu);
  CompTaskState& state = states[job.filePath];
  if (base::Contains(line, "\"success\"")) {
    state.status = "uploaded";
    if (job.deleteAfterUpload) {
      std::error_code ec;
      if (!fs::remove(job.filePath, ec) || ec) {
        log().Error().Str("path", job.filePath).Msg("[recorder] failed to delete file after successful upload");
      }
    }
    if (parsed && parsed->is_object() && parsed->contains("response") && (*parsed)["response"].is_object()) {
      state.uploadResponse = api::EncodeJSON(sortedKeys((*parsed)["response"]));
    }
  } else {
    state.status = "upload_failed";
    if (parsed && parsed->is_object() && parsed->contains("message") && (*parsed)["message"].is_string()) {
      state.errorMsg = (*parsed)["message"].get<std::string>();
    }
  }
  state.completedAt = base::Now();
  forgetOldestFinishedLocked();
  subscribers.SendLastAndClose(job.filePath, line + "\n");
}

// The outcome of an upload that ended without its line reaching us.
std::string outcomeFromState(const std::string& path) {
  const auto upload = uploader::GetUploadState(path);
  if (upload && upload->Status == "success") {
    return fmt::format(R"({{"status":"success","response":{}}})", upload->Response.empty() ? "null" : upload->Response);
  }
  const std::string message = upload && upload->Status == "error" ? upload->Message : "upload ended without a result";
  return fmt::format(R"({{"status":"error","message":{}}})", api::EncodeJSON(api::Json(message)));
}

// Passes the upload's lines on to the file's followers until its outcome.
void relayUpload(const CompressionJob& job, std::shared_ptr<base::LineQueue> upload) {
  const std::string& path = job.filePath;
  std::string line;
  for (;;) {
    const auto taken = upload->Next(line, kUploadLineWait);
    if (taken == base::LineQueue::Take::TimedOut) continue;
    if (taken == base::LineQueue::Take::Closed) {
      line = outcomeFromState(path);
      break;
    }
    if (tools::IsTerminalLine(line)) break;
    subscribers.Send(path, line + "\n");
  }
  finishUpload(job, line);
}

void handOverToUpload(const CompressionJob& job) {
  const std::string& path = job.filePath;
  // Queued first: a subscription made after an earlier upload of the file
  // ended comes back closed, and a failed one is only taken again here.
  uploader::EnqueueProofUpload(job.proofId, path);
  auto upload = uploader::SubscribeStatus(path);
  const auto state = uploader::GetUploadState(path);
  if (state && state->Status == "success") {
    // Uploaded before: the queue does not send it again.
    finishUpload(job, outcomeFromState(path));
    return;
  }
  app::Go([job, upload] { relayUpload(job, upload); });
}

void compressVideo(const CompressionJob& job) {
  const std::string& path = job.filePath;
  if (!isRegularFile(path)) {
    failJob(job, "error", "file not found", "");
    return;
  }
  if (job.compress && !reencode(job)) return;

  std::this_thread::sleep_for(std::chrono::milliseconds(hashPauseMs.load()));
  auto md5 = tools::getFileMD5(path);
  std::error_code ec;
  const auto bytes = fs::file_size(path, ec);
  const std::string size = ec ? "" : base::FormatBytes(bytes);
  {
    std::lock_guard lock(stateMu);
    CompTaskState& state = states[path] = stateOf(job, "success", 100);
    state.completedAt = base::Now();
    state.md5 = md5 ? *md5 : "";
    state.size = size;
    forgetOldestFinishedLocked();
    const std::string line = successLine(path, md5 ? *md5 : "", size);
    if (!job.isUpload) return subscribers.SendLastAndClose(path, line);
    subscribers.Send(path, line);
  }
  {
    std::lock_guard lock(stateMu);
    if (auto it = states.find(path); it != states.end()) it->second.status = "upload_queued";
    subscribers.Send(path, uploadQueuedLine(path));
  }
  if (job.proofId.empty()) {
    log().Error().Str("path", path).Msg("[recorder] cannot upload without proofId");
    failJob(job, "upload_failed", "cannot upload without proofId", errorLine("cannot upload without proofId"));
    return;
  }
  handOverToUpload(job);
}

// A job that throws fails with the exception's text; the worker goes on.
void compressionWorker() {
  for (;;) {
    const CompressionJob job = queue.Pop();
    if (auto failure = app::RunCatching([&job] { compressVideo(job); })) {
      failJob(job, "error", *failure, errorLine(*failure));
    }
  }
}

void listJobsHandler(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> wanted;
  if (const std::string filter = r.query("status"); !filter.empty()) {
    for (const auto& part : base::Split(filter, ",")) wanted.emplace_back(base::TrimSpace(part));
  }
  api::Json data;
  {
    std::lock_guard lock(stateMu);
    api::NullableList<JobStatus> list;
    for (const auto& [path, state] : states) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), state.status) == wanted.end()) continue;
      list.push_back(statusOf(path, state));
    }
    data = api::ToJSON(list);
  }
  api::Success(w, data);
}

// The line a caller that comes now is greeted with, and whether the job has
// already ended (then it is all the caller gets).
std::pair<std::string, bool> greetingLine(const std::string& path) {
  std::lock_guard lock(stateMu);
  auto it = states.find(path);
  if (it == states.end()) return {"", false};
  const CompTaskState& state = it->second;
  if (state.status == "queued") return {queuedLine(path), false};
  if (state.status == "upload_queued") return {uploadQueuedLine(path), false};
  if (state.status == "compressing") return {compressingLine(path, state.progress), false};
  if (state.status == "success" || state.status == "uploaded") return {successLine(path, state.md5, state.size), true};
  return {errorLine(state.errorMsg), true};
}

}  // namespace

void EnqueueCompress(const CompressionJob& job) {
  {
    std::lock_guard lock(stateMu);
    if (states.contains(job.filePath)) return;
    states[job.filePath] = stateOf(job, "queued");
  }
  queue.Push(job);
  subscribers.Send(job.filePath, queuedLine(job.filePath));
}

std::optional<JobStatus> GetCompressionStatus(const std::string& filePath) {
  std::lock_guard lock(stateMu);
  auto it = states.find(filePath);
  if (it == states.end()) return std::nullopt;
  return statusOf(filePath, it->second);
}

size_t PendingCompressionJobs() { return queue.size(); }

void startCompressionWorker() {
  static std::once_flag started;
  std::call_once(started, [] { app::Go(compressionWorker); });
}

void SetHashPauseForTest(std::chrono::milliseconds pause) { hashPauseMs = pause.count(); }

void manualCompressHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.query("path");
  if (path.empty()) return listJobsHandler(w, r);
  // Only clips of the storage folder: any other readable file would have its
  // hash and size told (or be sent to the cloud), and any writable one would
  // be renamed and re-encoded. Asked before the file is looked for, so that
  // the answer does not tell which files exist elsewhere either.
  if (!platform::IsPathInside(path, GetStoragePath())) return api::Error(w, 403, "file is outside the storage folder");
  std::error_code ec;
  if (!fs::exists(path, ec)) return api::Error(w, 404, "file not found");
  const bool upload = r.query("upload") == "true";
  const std::string crf = r.query("crf");
  const std::string preset = r.query("preset");
  EnqueueCompress(CompressionJob{r.query("proofId"), r.query("itemId"), path, crf.empty() ? "28" : crf,
                                 preset.empty() ? "veryfast" : preset, upload, r.query("compress") == "true",
                                 r.query("delete") != "false"});

  tools::SetProgressStreamHeaders(w, false);
  auto followed = subscribers.Add(path);
  const auto [greeting, ended] = greetingLine(path);
  if (!greeting.empty()) w.Write(greeting);
  w.Flush();
  if (!ended) tools::RelayQueue(w, r, *followed);
  subscribers.Remove(path, followed);
}

void clearCompressQueueHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string status = r.query("status");
  api::Json data;
  {
    std::lock_guard lock(stateMu);
    if (!status.empty()) {
      const size_t cleared = std::erase_if(states, [&](const auto& entry) { return entry.second.status == status; });
      data = {{"message", fmt::format("cleared {} items with status '{}'", cleared, status)}, {"cleared", cleared}};
    } else {
      data = {{"message", "compression queue cleared"}, {"cleared", states.size()}};
      states.clear();
    }
  }
  api::Success(w, data);
}

}  // namespace media
