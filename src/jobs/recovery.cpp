#include "jobs/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "api/json.h"
#include "app/task.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "jobs/hooks.h"
#include "jobs/job_file.h"
#include "jobs/jobs.h"
#include "jobs/transcode_jobs.h"
#include "media/compression.h"
#include "store/store.h"
#include "uploader/uploader.h"

namespace jobs {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMarkRecordedDeadline = 30s;

// The jobs whose upload is being resumed: the recovery and the first retry
// pass run at about the same moment after a start and may both pick a job.
std::mutex resumingMu;
std::set<std::string> resuming;

class ResumeClaim {
 public:
  explicit ResumeClaim(std::string proofId) : proofId_(std::move(proofId)) {
    std::lock_guard lock(resumingMu);
    claimed_ = resuming.insert(proofId_).second;
  }
  ~ResumeClaim() {
    if (!claimed_) return;
    std::lock_guard lock(resumingMu);
    resuming.erase(proofId_);
  }
  ResumeClaim(const ResumeClaim&) = delete;
  ResumeClaim& operator=(const ResumeClaim&) = delete;
  explicit operator bool() const { return claimed_; }

 private:
  std::string proofId_;
  bool claimed_ = false;
};

struct UploadLine {
  std::string status;
  double progress = 0;
  std::string message;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("status", &UploadLine::status), api::field("progress", &UploadLine::progress),
                      api::field("message", &UploadLine::message)};
  }
};

void setStatus(const std::string& proofId, std::string_view status, int progress, const std::string& error = "") {
  UpdateJobStatus(proofId, std::string(status), progress, error);
}

void finishUploaded(const std::string& proofId) {
  // isCloud first, so that the "SUCCESS" that is sent carries it.
  ChangeJob(proofId, [](models::ActiveEvent& job) { job.isCloud = true; });
  setStatus(proofId, models::kJobSuccess, 100);
  saveJobs();
}

void failUpload(const std::string& proofId, const std::string& message) {
  setStatus(proofId, models::kJobError, 0, message.empty() ? "upload failed" : message);
}

// Applies one status line; true when it ended the upload.
bool applyLine(const std::string& proofId, const std::string& line) {
  if (base::Contains(line, "\"success\"")) {
    finishUploaded(proofId);
    return true;
  }
  UploadLine parsed;
  const bool decoded = api::DecodeLenient(line, parsed).has_value();
  if (base::Contains(line, "\"uploading\"")) {
    if (decoded) setStatus(proofId, models::kJobUploading, static_cast<int>(parsed.progress));
    return false;
  }
  if (base::Contains(line, "\"error\"")) {
    failUpload(proofId, decoded ? parsed.message : "");
    return true;
  }
  return false;
}

// The size of a regular file; the error reads "stat <path>: <reason>".
base::Result<int64_t> regularFileSize(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return base::Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return base::Failf("stat {}: not a regular file", path);
  return static_cast<int64_t>(info.st_size);
}

bool isRegularFile(const std::string& path) { return regularFileSize(path).has_value(); }

bool savesToCloud() {
  return store::Read([](const store::Config& config) { return config.Settings.saveMode == "cloud"; });
}

void recoverEventJob(const std::shared_ptr<models::ActiveEvent>& job, base::Time recoveryTime, bool cloudMode) {
  const models::ActiveEvent copy = CopyOf(*job);
  const std::string& status = copy.status;
  const bool recording = status == models::kJobRecording || status == models::kJobWaitingDiskFlush ||
                         status == models::kJobWaitingPostRecord;
  // A recording with an end time had ended (the next order's scan ended it)
  // and only its "EXTRACTING" did not reach the disk: its clip ends where
  // the event did, not at this start.
  if (recording && !base::IsZero(copy.endTime)) {
    log().Info().Str("proofID", copy.proofId).Str("status", status).Msg(
        "[job] Resuming interrupted video extraction...");
    ChangeJob(*job, [](models::ActiveEvent& record) { record.status = std::string(models::kJobExtracting); });
    persistJobs();
    extractEventClipLater(job, copy.endTime);
    return;
  }
  if (recording) {
    log().Info().Str("proofID", copy.proofId).Str("status", status).Msg(
        "[job] Power loss detected, salvaging video...");
    ChangeJob(*job, [recoveryTime](models::ActiveEvent& record) {
      record.endTime = recoveryTime;
      record.status = std::string(models::kJobExtracting);
    });
    // Stored at once: a crash before the cut must find this end, not move it
    // out to the next start.
    persistJobs();
    extractEventClipLater(job, recoveryTime);
    return;
  }
  if (status == models::kJobExtracting) {
    log().Info().Str("proofID", copy.proofId).Msg("[job] Resuming interrupted video extraction...");
    // A cut that never got its end time is cut up to now.
    extractEventClipLater(job, base::IsZero(copy.endTime) ? recoveryTime : copy.endTime);
    return;
  }
  const bool uploading = status == models::kJobUploading;
  if ((!uploading && status != models::kJobError) || copy.filePath.empty()) return;
  if (isRegularFile(copy.filePath)) {
    // A failed job is taken only when its retry would be (see isRetryableUpload).
    if (!uploading && !isRetryableUpload(copy, cloudMode)) return;
    log().Info().Str("proofID", copy.proofId).Str("status", status).Msg("[job] Resuming/Retrying upload...");
    app::Go([job] { resumeProofUpload(job); });
    return;
  }
  if (!uploading) return;
  log().Warn().Str("proofID", copy.proofId).Str("path", copy.filePath).Msg("[job] File not found for resume upload");
  setStatus(copy.proofId, models::kJobError, 0, i18n::T("", "FILE_NOT_FOUND", {{"path", copy.filePath}}).Message);
}

void recoverTranscodeJobs() {
  for (const models::TranscodeJob& copy : CopyAllTranscodeJobs()) {
    const std::string& status = copy.transcodeStatus;
    if (status == models::kTranscodeDownloading || status == models::kTranscodeTranscoding) {
      log().Info().Str("proofID", copy.proofId).Msg("[job] Resuming interrupted transcode job...");
    } else if (status == models::kTranscodeUploading) {
      log().Info().Str("proofID", copy.proofId).Msg("[job] Retrying interrupted transcode upload...");
    } else {
      continue;
    }
    auto job = GetTranscodeJob(copy.proofId);
    if (job && TranscodeRequeueHook) TranscodeRequeueHook(job);
  }
}

// Where a follower without lines stands.
enum class UploadStand { Ended, Alive, Idle };

// An upload that has ended is applied to the job; one that is queued or
// running, or a compression job still on its way to it, keeps the
// follower waiting.
UploadStand standOf(const std::string& proofId, const std::string& filePath) {
  if (const auto upload = uploader::GetUploadState(filePath)) {
    if (upload->Status == "success") {
      finishUploaded(proofId);
      return UploadStand::Ended;
    }
    if (upload->Status == "error") {
      failUpload(proofId, upload->Message);
      return UploadStand::Ended;
    }
    return UploadStand::Alive;
  }
  if (const auto compression = media::GetCompressionStatus(filePath)) {
    const std::string& status = compression->status;
    if (status == "error" || status == "upload_failed") {
      failUpload(proofId, compression->errorMsg);
      return UploadStand::Ended;
    }
    if (status == "queued" || status == "compressing" || status == "success" || status == "upload_queued") {
      return UploadStand::Alive;
    }
  }
  return UploadStand::Idle;
}

}  // namespace

bool isRetryableUpload(const models::ActiveEvent& job, bool cloudMode) {
  if (!cloudMode && !job.isTransferLocalToCloud) return false;
  if (job.filePath.empty() || job.fileSize <= 0) return false;
  const auto size = regularFileSize(job.filePath);
  return size && *size == job.fileSize;
}

void bridgeUploadStatus(const std::string& proofId, const std::string& filePath) {
  const JobTimings timings = CurrentJobTimings();
  const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(timings.uploadPoll);
  auto lines = uploader::SubscribeStatus(filePath);
  Clock::time_point lastSign = Clock::now();
  std::string line;
  for (;;) {
    const auto taken = lines->Next(line, poll);
    if (taken == base::LineQueue::Take::Line) {
      lastSign = Clock::now();
      if (applyLine(proofId, line)) return;
      continue;
    }
    const UploadStand stand = standOf(proofId, filePath);
    if (stand == UploadStand::Ended) return;
    if (stand == UploadStand::Alive) lastSign = Clock::now();
    if (Clock::now() - lastSign > timings.uploadIdleLimit) {
      log().Warn().Str("proofID", proofId).Str("path", filePath).Msg("[job] No upload of the clip started, giving up");
      failUpload(proofId, "upload did not start");
      return;
    }
    if (taken == base::LineQueue::Take::Closed) {
      // The upload this queue followed has ended and another one is coming.
      std::this_thread::sleep_for(poll);
      lines = uploader::SubscribeStatus(filePath);
    }
  }
}

void resumeProofUpload(const std::shared_ptr<models::ActiveEvent>& job) {
  if (!job) return;
  ResumeClaim claim(CopyOf(*job).proofId);
  if (!claim) return;
  // Read under the claim: a resume that ended just before this one began
  // has left the job done or failed anew.
  const models::ActiveEvent copy = CopyOf(*job);
  const std::string& proofId = copy.proofId;
  if (proofId.empty() || copy.filePath.empty()) return;
  if (copy.status != models::kJobError && copy.status != models::kJobUploading) return;

  const auto size = regularFileSize(copy.filePath);
  if (!size) {
    setStatus(proofId, models::kJobError, 0, size.error().message());
    return;
  }
  std::string hash = copy.xxHash;
  if (hash.empty()) {
    auto computed = uploader::CalculateFileXXHash(copy.filePath);
    if (!computed) {
      setStatus(proofId, models::kJobError, 0, computed.error().message());
      return;
    }
    hash = *computed;
  }

  const base::Status recorded = markClipRecorded(copy, {*size, copy.duration, hash}, kMarkRecordedDeadline);
  if (!recorded) {
    log().Error().Err(recorded.error()).Str("proofID", proofId).Msg(
        "[job] Failed to restore Kivandor metadata before upload");
    setStatus(proofId, models::kJobError, 0, recorded.error().message());
    return;
  }
  setStatus(proofId, models::kJobUploading, 0);
  uploader::EnqueueProofUpload(proofId, copy.filePath);
  bridgeUploadStatus(proofId, copy.filePath);
}

void retryFailedUploads() {
  const bool cloudMode = savesToCloud();
  for (const auto& job : GetAllJobs()) {
    const models::ActiveEvent copy = CopyOf(*job);
    if (copy.status != models::kJobError || !isRetryableUpload(copy, cloudMode)) continue;
    log().Info().Str("proofID", copy.proofId).Str("path", copy.filePath).Msg(
        "[job] Ticker auto-retrying failed upload...");
    app::Go([job] { resumeProofUpload(job); });
  }
}

void RecoverJobs() {
  // Only the jobs read back at the start were interrupted: one that a scan
  // started during the delay is recording now and must not be cut short.
  const auto interrupted = GetAllJobs();
  if (!app::SleepFor(CurrentJobTimings().recoveryDelay, maintenanceStopToken())) return;
  const base::Time recoveryTime = base::Now();
  const bool cloudMode = savesToCloud();
  for (const auto& job : interrupted) recoverEventJob(job, recoveryTime, cloudMode);
  recoverTranscodeJobs();
}

}  // namespace jobs
