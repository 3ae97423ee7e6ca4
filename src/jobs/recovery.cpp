#include "jobs/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "app/task.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "jobs/hooks.h"
#include "jobs/job_file.h"
#include "jobs/jobs.h"
#include "jobs/transcode_jobs.h"
#include "jobs/upload_status_bridge.h"
#include "store/store.h"
#include "uploader/uploader.h"

namespace jobs {

namespace {

using namespace std::chrono_literals;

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

void setStatus(const std::string& proofId, std::string_view status, int progress, const std::string& error = "") {
  UpdateJobStatus(proofId, std::string(status), progress, error);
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

bool isRecordingStatus(const std::string& status) {
  return status == models::kJobRecording || status == models::kJobWaitingDiskFlush ||
         status == models::kJobWaitingPostRecord;
}

// The recordings the start salvaged: the recovery cuts them without taking
// them for cuts that a crash interrupted.
std::mutex salvagedMu;
std::set<std::string> salvagedAtStart;

bool salvagedThisStart(const std::string& proofId) {
  std::lock_guard lock(salvagedMu);
  return salvagedAtStart.contains(proofId);
}

// Where the clip of an event without an end stops: where its camera's video
// ends (at a power cut, the moment the machine died; captures that outlived
// a crash of the service alone filmed on until this start), never at the
// restart, so that the time the service was down never counts as video
// the camera failed to send. An event whose camera wrote nothing after its
// start ends at its start, and its cut says there is no video.
base::Time endOfVideo(const models::ActiveEvent& copy, base::Time before) {
  return historyEndFor(copy, before).value_or(copy.startTime);
}

// Ends a recording that the end of the process cut off where its video
// ends, in the record; the caller makes it durable.
void salvage(const std::shared_ptr<models::ActiveEvent>& job, const models::ActiveEvent& copy, base::Time before) {
  log().Info().Str("proofID", copy.proofId).Str("status", copy.status).Msg(
      "[job] Power loss detected, salvaging video...");
  const base::Time end = endOfVideo(copy, before);
  ChangeJob(*job, [end](models::ActiveEvent& record) {
    record.endTime = end;
    record.status = std::string(models::kJobExtracting);
  });
}

// Turns a recording that the end of the process cut off "EXTRACTING", in
// the record: one without an end is salvaged (true), one that the next
// order's scan had ended keeps that end, since only its "EXTRACTING" did not
// reach the disk. The caller makes it durable.
bool endInterruptedRecording(const std::shared_ptr<models::ActiveEvent>& job, const models::ActiveEvent& copy,
                             base::Time before) {
  if (base::IsZero(copy.endTime)) {
    salvage(job, copy, before);
    return true;
  }
  ChangeJob(*job, [](models::ActiveEvent& record) { record.status = std::string(models::kJobExtracting); });
  return false;
}

void recoverEventJob(const std::shared_ptr<models::ActiveEvent>& job, base::Time recoveryTime, bool cloudMode) {
  const models::ActiveEvent copy = CopyOf(*job);
  const std::string& status = copy.status;
  if (isRecordingStatus(status)) {
    if (!base::IsZero(copy.endTime)) {
      log().Info().Str("proofID", copy.proofId).Str("status", status).Msg(
          "[job] Resuming interrupted video extraction...");
    }
    (void)endInterruptedRecording(job, copy, recoveryTime);
    // Stored at once: a crash before the cut must find this end.
    (void)persistJobs();
    extractEventClipLater(job, CopyOf(*job).endTime);
    return;
  }
  if (status == models::kJobExtracting) {
    if (salvagedThisStart(copy.proofId)) {
      extractEventClipLater(job, copy.endTime);
      return;
    }
    log().Info().Str("proofID", copy.proofId).Msg("[job] Resuming interrupted video extraction...");
    base::Time end = copy.endTime;
    // A cut that never got its end time ends where its video does.
    if (base::IsZero(end)) {
      end = endOfVideo(copy, recoveryTime);
      ChangeJob(*job, [end](models::ActiveEvent& record) { record.endTime = end; });
      (void)persistJobs();
    }
    extractEventClipLater(job, end);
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

}  // namespace

bool isRetryableUpload(const models::ActiveEvent& job, bool cloudMode) {
  if (!cloudMode && !job.isTransferLocalToCloud) return false;
  if (job.filePath.empty() || job.fileSize <= 0) return false;
  const auto size = regularFileSize(job.filePath);
  return size && *size == job.fileSize;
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

void SalvageInterruptedRecordings() {
  const base::Time now = base::Now();
  std::set<std::string> salvaged;
  bool changed = false;
  for (const auto& job : GetAllJobs()) {
    const models::ActiveEvent copy = CopyOf(*job);
    if (!isRecordingStatus(copy.status)) continue;
    changed = true;
    if (endInterruptedRecording(job, copy, now)) salvaged.insert(copy.proofId);
  }
  // On the disk at once: a crash before the cuts must find these ends.
  if (changed) (void)persistJobs();
  std::lock_guard lock(salvagedMu);
  salvagedAtStart = std::move(salvaged);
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
