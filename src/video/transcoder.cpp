#include "video/transcoder.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/scratch.h"
#include "app/task.h"
#include "base/blocking_queue.h"
#include "base/partial_file.h"
#include "capture/gpu_manager.h"
#include "i18n/i18n.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "models/transcode_job.h"
#include "platform/paths.h"
#include "media/storage.h"
#include "uploader/uploader.h"
#include "video/download.h"
#include "video/ffmpeg_run.h"
#include "video/module_log.h"
#include "video/proofs.h"
#include "video/timings.h"
#include "video/transcode_command.h"
#include "video/video_edit.h"

namespace video {

namespace fs = std::filesystem;

namespace {

// An edit held back until its sub video is on the disk: since when, and
// whether a re-queue is already on its way.
struct SubVideoWait {
  std::chrono::steady_clock::time_point since;
  bool pending = false;
};

// The worker's state. Never destroyed: the worker and a pass it runs may
// outlive the module's Stop while the process exits.
struct Transcoder {
  base::BlockingQueue<std::string> queue{kTranscodeQueueCapacity};
  std::once_flag started;
  std::atomic<bool> stopping{false};

  // Proof id -> the stop of its running pass; an entry exists exactly while
  // the pass runs.
  std::mutex runningMu;
  std::map<std::string, std::stop_source> running;

  std::shared_mutex softwareMu;
  std::set<std::string> softwareEncoderJobs;

  std::mutex subWaitMu;
  std::map<std::string, SubVideoWait> subWaits;

  // How often each proof waits in the queue, and the waiting proofs that
  // were cancelled (or removed) meanwhile: a pass of such a proof that finds
  // no job does not make one. Both hold at most what the queue holds.
  std::mutex queuedMu;
  std::map<std::string, int> queued;
  std::set<std::string> cancelledWhileQueued;
};

Transcoder& transcoder() {
  static Transcoder* state = new Transcoder;
  return *state;
}

void transcodeWorker() {
  // Jobs need the encoder choice, so the worker waits for the probe first.
  capture::EnsureHWCapabilities();
  Transcoder& t = transcoder();
  for (;;) {
    const std::string proofId = t.queue.Pop();
    {
      std::lock_guard lock(t.queuedMu);
      if (--t.queued[proofId] <= 0) t.queued.erase(proofId);
    }
    if (t.stopping) continue;
    try {
      processTranscode(proofId);
    } catch (const std::exception& e) {
      log().Error().Str("proofId", proofId).Err(e.what()).Msg("[transcoder] Transcode pass failed");
    }
  }
}

void initTranscoder() {
  std::call_once(transcoder().started, [] { std::thread(transcodeWorker).detach(); });
}

bool isRunning(const std::string& proofId) {
  Transcoder& t = transcoder();
  std::lock_guard lock(t.runningMu);
  return t.running.contains(proofId);
}

void requeueAfter(const std::string& proofId, std::chrono::nanoseconds delay) {
  app::After(delay, [proofId] { EnqueueTranscode(proofId); });
}

bool isFinal(const std::string& status) {
  return status == models::kTranscodeSuccess || status == models::kTranscodeError ||
         status == models::kTranscodeCancelled;
}

bool isNonEmptyFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The registry entry of a running pass, removed on every way out.
class RunningPass {
 public:
  explicit RunningPass(std::string proofId) : proofId_(std::move(proofId)) {
    Transcoder& t = transcoder();
    std::lock_guard lock(t.runningMu);
    stop_ = t.running.insert_or_assign(proofId_, std::stop_source()).first->second.get_token();
  }
  ~RunningPass() {
    Transcoder& t = transcoder();
    std::lock_guard lock(t.runningMu);
    t.running.erase(proofId_);
  }
  RunningPass(const RunningPass&) = delete;
  RunningPass& operator=(const RunningPass&) = delete;

  std::stop_token token() const { return stop_; }

 private:
  std::string proofId_;
  std::stop_token stop_;
};

// A private folder for a downloaded source, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  base::Result<std::string> make() {
    auto made = app::MakeScratchFolder("transcode_");
    if (made) path_ = *made;
    return made;
  }

 private:
  std::string path_;
};

// One pass of one job, step by step in the order the pass runs.
class TranscodePass {
 public:
  explicit TranscodePass(std::string proofId) : proofId_(std::move(proofId)), running_(proofId_) {}

  void run() {
    log().Info().Str("proofId", proofId_).Msg("[transcoder] Starting transcode process");
    if (!fetchMetadata() || !sourceExists() || !ensureJob()) return;
    const auto job = jobs::CopyTranscodeJob(proofId_);
    if (!job) return;  // removed meanwhile

    const bool localAvailable = !jobs::GetLocalPlaybackURL(proofId_, media_).empty();
    log()
        .Info()
        .Str("proofId", proofId_)
        .Bool("editParams", job->editParams.has_value())
        .Bool("isLocalAvailable", localAvailable)
        .Msg("[transcoder] Checking edit job conditions");
    const bool editJob = job->editParams && job->editParams->isEditJob;
    if (editJob && localAvailable && !editExists(*job->editParams)) return editWhenReady(*job);
    if (completed(*job, localAvailable, editJob && localAvailable)) {
      forgetSubVideoWait(proofId_);
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Job already completed and file exists, skipping");
      return status(models::kTranscodeSuccess, 100);
    }
    if (job->transcodeStatus == models::kTranscodeCancelled) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Job was cancelled before starting");
      return;
    }
    status(models::kTranscodeDownloading, 0);

    const std::string cloudId = media_.transcodeH264Id.empty() ? media_.id : media_.transcodeH264Id;
    if (cloudId.empty()) return uploadWithoutCloudId(*job);
    const auto link = sourceLink(cloudId);
    if (!link || !prepareOutput()) return;
    const bool ready = isH264Source() ? fetchH264Copy(*link) : encode(*link, job->transcodeHash);
    if (!ready) return;
    hashOutput();
    // Only a job meant for the cloud uploads; any other stage ends here.
    if (job->targetStage != "cloud") return finishLocal();
    finishCloud();
  }

 private:
  std::stop_token stop() const { return running_.token(); }
  bool stopped() const { return stop().stop_requested(); }
  void status(std::string_view s, int progress, int remaining = 0) {
    reportStatus(stop(), proofId_, std::string(s), progress, remaining);
  }
  void fail(const std::string& message) { reportError(stop(), proofId_, message); }
  std::optional<models::TranscodeJob> current() const { return jobs::CopyTranscodeJob(proofId_); }

  bool fetchMetadata() {
    auto media = proofMetadata(proofId_);
    if (!media) {
      log().Error().Err(media.error()).Str("proofId", proofId_).Msg("[transcoder] Failed to fetch metadata");
      fail(i18n::T("", "CLOUD_METADATA_FETCH_FAILED", {{"error", media.error().message()}}).Message);
      return false;
    }
    media_ = std::move(*media);
    return true;
  }

  // The cloud has the proof's video, or the disk has a copy of it.
  bool sourceExists() {
    const std::string cloudId = media_.transcodeH264Id.empty() ? media_.id : media_.transcodeH264Id;
    if (uploader::GetVideoURLInfo(cloudId) || !jobs::FindBestLocalFile(proofId_, media_, true).empty()) return true;
    log().Error().Str("proofId", proofId_).Msg(
        "[transcoder] Failed to get video URL info from cloud and not found locally");
    fail(i18n::T("", "VIDEO_SOURCE_NOT_FOUND").Message);
    return false;
  }

  // A job of a proof queued without one (a sub proof of a request) is made
  // here for the cloud stage; one without a cloud record gets this one. A
  // job removed while its proof waited is not made again.
  bool ensureJob() {
    if (!jobs::CopyTranscodeJob(proofId_) && removedWhileQueued(proofId_)) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Job was removed before starting");
      return false;
    }
    auto fresh = newTranscodeJob(proofId_, media_, "cloud");
    if (fresh->subProofIds.empty() && media_.subCam && !media_.subCam->id.empty()) {
      fresh->subProofIds = {media_.subCam->id};
    }
    bool entered = false;
    jobs::ChangeOrEnterTranscodeJob(fresh, [&](models::TranscodeJob& job, bool isNew) {
      entered = isNew;
      if (!isNew && !job.metadata) job.metadata = media_;
    });
    if (entered) jobs::AddTranscodeJob(fresh);
    return true;
  }

  static bool removedWhileQueued(const std::string& proofId) {
    Transcoder& t = transcoder();
    std::lock_guard lock(t.queuedMu);
    return t.cancelledWhileQueued.contains(proofId);
  }

  bool editExists(const models::VideoEditParams& edit) const {
    const std::string output = jobs::GetEditFilePath(proofId_, media_, edit.layout, edit.subProofId, edit.widthPct);
    std::error_code ec;
    return !output.empty() && fs::exists(output, ec) && !edit.overwrite;
  }

  static bool completed(const models::TranscodeJob& job, bool localAvailable, bool finishedEdit) {
    if (finishedEdit) return true;
    if (job.targetStage == "local") return localAvailable;
    return job.targetStage == "cloud" &&
           (job.transcodeStatus == models::kTranscodeUploaded || job.transcodeStatus == models::kTranscodeSuccess);
  }

  // An edit of a local main video runs once its sub video (when it takes
  // part) is local too; until then it is queued again, one re-queue at a
  // time, up to the timings' wait limit.
  void editWhenReady(const models::TranscodeJob& job) {
    if (job.transcodeStatus == models::kTranscodeCancelled) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Job was cancelled before starting");
      return;
    }
    // A pass queued before the edit failed (its sub video never came) finds
    // it failed; only a new request of the edit sets it going again.
    if (job.transcodeStatus == models::kTranscodeError) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Edit job already failed, skipping");
      return;
    }
    const models::VideoEditParams& edit = *job.editParams;
    if (!edit.subProofId.empty() && edit.widthPct != 0 && !subVideoIsLocal(edit.subProofId)) {
      return waitForSubVideo();
    }
    forgetSubVideoWait(proofId_);
    runVideoEdit(stop(), proofId_);
  }

  static bool subVideoIsLocal(const std::string& subProofId) {
    const auto subMedia = proofMetadata(subProofId);
    return subMedia && !jobs::FindBestLocalFile(subProofId, *subMedia, false).empty();
  }

  void waitForSubVideo() {
    log().Info().Str("proofId", proofId_).Msg("[transcoder] Sub-video dependency not met for edit job, re-queuing...");
    const VideoTimings timings = CurrentVideoTimings();
    const auto now = std::chrono::steady_clock::now();
    Transcoder& t = transcoder();
    {
      std::lock_guard lock(t.subWaitMu);
      auto [it, first] = t.subWaits.try_emplace(proofId_, SubVideoWait{now, false});
      if (!first && now - it->second.since >= timings.subVideoWaitLimit) {
        t.subWaits.erase(it);
      } else {
        if (it->second.pending) return;
        it->second.pending = true;
        app::After(timings.subVideoRetryDelay, [proofId = proofId_] {
          // A wait that ended meanwhile (given up by another pass, or the
          // edit ran) is not begun again.
          Transcoder& state = transcoder();
          {
            std::lock_guard relock(state.subWaitMu);
            auto wait = state.subWaits.find(proofId);
            if (wait == state.subWaits.end()) return;
            wait->second.pending = false;
          }
          EnqueueTranscode(proofId);
        });
        return;
      }
    }
    fail("sub video not available locally");
  }

  static void forgetSubVideoWait(const std::string& proofId) {
    Transcoder& t = transcoder();
    std::lock_guard lock(t.subWaitMu);
    t.subWaits.erase(proofId);
  }

  std::optional<std::string> sourceLink(const std::string& cloudId) {
    auto info = uploader::GetVideoURLInfo(cloudId);
    if (!info) {
      fail("failed to get video URL: " + info.error().message());
      return std::nullopt;
    }
    const auto url = info->find("url");
    if (url == info->end() || url->second.empty()) {
      fail("source URL not found for original video");
      return std::nullopt;
    }
    return url->second;
  }

  bool prepareOutput() {
    output_ = transcodeOutputPath(proofId_, media_);
    std::error_code ec;
    fs::create_directories(fs::path(output_).parent_path(), ec);
    if (ec) {
      fail("create output folder: " + ec.message());
      return false;
    }
    jobs::ChangeTranscodeJob(proofId_, [&](models::TranscodeJob& job) { job.transcodeFilePath = output_; });
    return true;
  }

  bool isH264Source() const { return isH264Recording(media_) || !media_.transcodeH264Id.empty(); }

  // An H.264 proof is fetched as it is, never encoded again.
  bool fetchH264Copy(std::string link) {
    if (!media_.transcodeH264Id.empty() && media_.transcodeH264Id != media_.id) {
      if (auto copy = uploader::GetVideoURLInfo(media_.transcodeH264Id); copy && !(*copy)["url"].empty()) {
        link = (*copy)["url"];
      }
    }
    if (isNonEmptyFile(output_)) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] H264 file already exists at destination, skipping");
      return true;
    }
    status(models::kTranscodeDownloading, 0);
    auto aside = outputAside();
    return aside && download(link, aside->path()) && takeName(*aside);
  }

  // The output is written under its partial name and takes its own only
  // when whole: a pass that fails, is cancelled or killed leaves no file
  // that a later pass or a request would take for the finished one.
  std::optional<base::PartialFile> outputAside() {
    auto aside = base::PartialFile::Beside(output_);
    if (!aside) {
      fail("create output: " + aside.error().message());
      return std::nullopt;
    }
    return std::move(*aside);
  }

  bool takeName(base::PartialFile& aside) {
    if (auto named = aside.Commit(); !named) {
      if (!stopped()) fail("save output: " + named.error().message());
      return false;
    }
    return true;
  }

  bool download(const std::string& link, const std::string& target) {
    auto fetched =
        downloadFile(stop(), link, target, [this](int percent) { status(models::kTranscodeDownloading, percent); });
    if (fetched) return true;
    removeFile(target);
    if (!stopped()) fail("download failed: " + fetched.error().message());
    return false;
  }

  bool encode(const std::string& link, const std::string& knownHash) {
    std::string source = recordedFile();
    ScratchFolder scratch;
    if (source.empty()) {
      auto folder = scratch.make();
      if (!folder) {
        fail("download failed: " + folder.error().message());
        return false;
      }
      source = (fs::path(*folder) / (proofId_ + "_src.mp4")).string();
      if (!download(link, source)) return false;
    }
    if (isNonEmptyFile(output_)) {
      if (auto hash = uploader::CalculateFileXXHash(output_); hash && !knownHash.empty() && *hash == knownHash) {
        log().Info().Str("proofId", proofId_).Msg(
            "[transcoder] Existing transcoded file matches hash, skipping ffmpeg");
        return true;
      }
    }
    status(models::kTranscodeTranscoding, 0);
    auto aside = outputAside();
    if (!aside) return false;
    auto encoded = runFFmpegTranscode(
        stop(), proofId_, source, aside->path(),
        [this](int percent, int remaining) { status(models::kTranscodeTranscoding, percent, remaining); },
        media_.duration);
    if (encoded) return takeName(*aside);
    if (stopped()) return false;
    const std::string encoder = getEncoderForJob(proofId_);
    if (encoder == capture::kSoftwareEncoder) {
      fail(encoded.error().message());
    } else {
      retryWithSoftwareEncoder(
          proofId_, encoder, "[transcoder] FFmpeg transcode failed, marking job to use software encoder and retrying");
    }
    return false;
  }

  // The proof's own recording when this station keeps it (hash checked),
  // never a file outside the storage folder.
  std::string recordedFile() const {
    const std::string found = media::FindLocalFileSmart(true, media_);
    if (found.empty() || !platform::IsPathInside(found, media::GetStoragePath())) return "";
    return found;
  }

  void hashOutput() {
    auto hash = uploader::CalculateFileXXHash(output_);
    jobs::ChangeTranscodeJob(proofId_, [&](models::TranscodeJob& job) { job.transcodeHash = hash ? *hash : ""; });
  }

  bool isEditJob() const {
    const auto job = current();
    return job && job->editParams && job->editParams->isEditJob;
  }
  bool endedBadly() const {
    const auto job = current();
    return !job || job->transcodeStatus == models::kTranscodeError ||
           job->transcodeStatus == models::kTranscodeCancelled;
  }

  void finishLocal() {
    if (!isEditJob()) {
      log().Info().Str("proofId", proofId_).Msg("[transcoder] Reached target stage: local");
      return status(models::kTranscodeSuccess, 100);
    }
    if (endedBadly()) {
      log().Warn().Str("proofId", proofId_).Msg("[transcoder] Skipping edit chaining due to transcode error/cancel");
      return;
    }
    log().Info().Str("proofId", proofId_).Msg("[transcoder] Local file prepared, proceeding to video edit");
    runVideoEdit(stop(), proofId_);
  }

  void finishCloud() {
    status(models::kTranscodeTranscoded, 100);
    status(models::kTranscodeUploading, 0);
    if (!upload(output_, "h264")) return;
    finishUpload("[transcoder] Job completed R2 upload");
    if (!isEditJob()) return;
    if (endedBadly()) {
      log().Warn().Str("proofId", proofId_).Msg("[transcoder] Skipping edit chaining due to upload error/cancel");
      return;
    }
    log().Info().Str("proofId", proofId_).Msg("[transcoder] Chaining to edit job after cloud upload");
    runVideoEdit(stop(), proofId_);
  }

  // Without a cloud id only a local copy can go to the cloud.
  void uploadWithoutCloudId(const models::TranscodeJob& job) {
    if (job.targetStage != "cloud") return fail("cloud video ID not found in metadata");
    const std::string local = jobs::FindBestLocalFile(proofId_, media_, true);
    if (local.empty()) return fail("no local file available to upload to cloud");
    log().Info().Str("proofId", proofId_).Str("localFile", local).Msg(
        "[transcoder] No cloudID found, uploading local file directly to cloud");
    auto hash = uploader::CalculateFileXXHash(local);
    jobs::ChangeTranscodeJob(proofId_, [&](models::TranscodeJob& record) {
      record.transcodeFilePath = local;
      record.transcodeHash = hash ? *hash : "";
    });
    status(models::kTranscodeUploading, 0);
    if (!upload(local, media_.videoCodec)) return;
    finishUpload("[transcoder] Local file uploaded to R2 successfully");
  }

  bool upload(const std::string& file, const std::string& codec) {
    if (auto recorded = uploader::MarkProofVideoRecorded(proofId_, file, codec, media_.duration); !recorded) {
      fail("metadata update failed: " + recorded.error().message());
      return false;
    }
    auto uploaded = uploader::UploadProofVideo(
        proofId_, file, [this](double percent) { status(models::kTranscodeUploading, static_cast<int>(percent)); });
    if (!uploaded) {
      fail("upload failed: " + uploaded.error().message());
      return false;
    }
    return true;
  }

  // The proof's own id now names its H.264 copy in the cloud. "UPLOADED" is
  // sent once, then "SUCCESS" like any other change, so that the file and
  // the clients hold the end.
  void finishUpload(const char* message) {
    auto info = uploader::GetVideoURLInfo(proofId_);
    const std::string link = info ? (*info)["url"] : "";
    jobs::ChangeTranscodeJob(proofId_, [&](models::TranscodeJob& job) {
      job.transcodeH264Id = proofId_;
      if (!link.empty()) job.PlayableURLCloud = link;
    });
    status(models::kTranscodeUploaded, 100);
    status(models::kTranscodeSuccess, 100);
    log().Info().Str("proofId", proofId_).Msg(message);
  }

  std::string proofId_;
  RunningPass running_;
  models::CloudMediaMetadata media_;
  std::string output_;
};

}  // namespace

void EnqueueTranscode(const std::string& proofId) {
  initTranscoder();
  Transcoder& t = transcoder();
  {
    std::lock_guard lock(t.queuedMu);
    t.cancelledWhileQueued.erase(proofId);
    ++t.queued[proofId];
  }
  if (t.queue.TryPush(proofId)) return;
  bool stillWaits = false;
  {
    std::lock_guard lock(t.queuedMu);
    if (--t.queued[proofId] <= 0) t.queued.erase(proofId);
    stillWaits = t.queued.contains(proofId);
  }
  log().Error().Str("proofId", proofId).Msg("[transcoder] Queue full, dropping job");
  // A dropped job would otherwise wait in its queued status forever; one
  // that runs, or waits in the queue already, is taken up as it is.
  if (!stillWaits && !isRunning(proofId)) {
    jobs::UpdateTranscodeJobStatus(proofId, std::string(models::kTranscodeError), 0, 0, "transcode queue is full");
  }
}

void CancelTranscodeJob(const std::string& proofId) {
  Transcoder& t = transcoder();
  // The running pass is stopped before the job is marked: a status it
  // reports from then on is dropped, so the mark is never written over.
  {
    std::lock_guard lock(t.runningMu);
    if (auto it = t.running.find(proofId); it != t.running.end()) {
      log().Info().Str("proofId", proofId).Msg("[transcoder] Killing running job");
      it->second.request_stop();
    }
  }
  {
    std::lock_guard lock(t.queuedMu);
    if (t.queued.contains(proofId)) t.cancelledWhileQueued.insert(proofId);
  }
  bool changed = false;
  jobs::ChangeTranscodeJob(proofId, [&](models::TranscodeJob& job) {
    if (isFinal(job.transcodeStatus)) return;
    job.transcodeStatus = std::string(models::kTranscodeCancelled);
    job.transcodeError = "Cancelled by user";
    changed = true;
  });
  if (changed) jobs::broadcastTranscodeJobUpdate(jobs::GetTranscodeJob(proofId));
  jobs::persistTranscodeJobs();
}

std::string getEncoderForJob(const std::string& proofId) {
  {
    Transcoder& t = transcoder();
    std::shared_lock lock(t.softwareMu);
    if (t.softwareEncoderJobs.contains(proofId)) return capture::kSoftwareEncoder;
  }
  capture::EnsureHWCapabilities();
  return capture::ActiveH264Encoder();
}

void markJobSoftwareEncoder(const std::string& proofId) {
  Transcoder& t = transcoder();
  std::unique_lock lock(t.softwareMu);
  t.softwareEncoderJobs.insert(proofId);
}

void processTranscode(const std::string& proofId) {
  if (platform::IsPlainFileName(proofId)) {
    TranscodePass(proofId).run();
  } else {
    log().Warn().Str("proofId", proofId).Msg("[transcoder] Skipping a proof id that is no plain name");
  }
  Transcoder& t = transcoder();
  std::lock_guard lock(t.queuedMu);
  if (!t.queued.contains(proofId)) t.cancelledWhileQueued.erase(proofId);
}

void stopTranscoder() {
  Transcoder& t = transcoder();
  t.stopping = true;
  std::lock_guard lock(t.runningMu);
  for (auto& [proofId, stop] : t.running) stop.request_stop();
}

void reportStatus(std::stop_token stop, const std::string& proofId, const std::string& status, int progress,
                  int remainingSeconds, const std::string& error) {
  jobs::UpdateTranscodeJobStatus(proofId, status, progress, remainingSeconds, error, stop);
}

void reportError(std::stop_token stop, const std::string& proofId, const std::string& message) {
  reportStatus(stop, proofId, std::string(models::kTranscodeError), 0, 0, message);
}

void retryWithSoftwareEncoder(const std::string& proofId, const std::string& failedEncoder, const char* warning) {
  log().Warn().Str("proofId", proofId).Str("failed_encoder", failedEncoder).Msg(warning);
  markJobSoftwareEncoder(proofId);
  requeueAfter(proofId, CurrentVideoTimings().softwareRetryDelay);
}

base::Status runFFmpegTranscode(std::stop_token stop, const std::string& proofId, const std::string& input,
                                const std::string& output, const std::function<void(int, int)>& onProgress,
                                double durationSeconds) {
  const std::string ffmpeg = app::GetFFmpegPath();
  const std::string encoder = getEncoderForJob(proofId);
  const std::string best = capture::GetBestHWAccel();
  if (encoder == "h264_qsv" && (best == "d3d11va" || best == "dxva2")) {
    log().Debug().Str("encoder", encoder).Str("hwaccel", best).Msg(
        "[transcoder] Disabling hardware decoding to prevent QSV mapping errors");
  }
  const std::string decoder = usableDecoder(best);
  const std::vector<std::string> args = transcodeArgs(ffmpeg, encoder, decoder, input, output);
  log().Debug().Str("path", ffmpeg).Strs("args", args).Msg("[transcoder] FFmpeg command built");
  auto ran = runFFmpegCmd(stop, ffmpeg, args, onProgress, durationSeconds);
  if (ran) return base::Ok();
  if (!decoder.empty() && !stop.stop_requested()) {
    log().Warn().Str("hwaccel", decoder).Msg("[transcoder] FFmpeg with hwaccel failed, marking hwaccel as failed");
    capture::MarkHWAccelFailed(decoder);
  }
  return base::Fail("FFmpeg failed: " + ran.error().message() + "\nCommand: " + commandText(ffmpeg, args));
}

}  // namespace video
