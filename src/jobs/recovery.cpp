#include "jobs/recovery.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "app/task.h"
#include "app/task_line.h"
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

// The jobs whose upload resume is queued or under way, until its upload
// has ended: a pass that comes meanwhile does not queue them again, and the
// recovery and the first retry pass, which run at about the same moment
// after a start, may both pick a job.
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

// An upload's resume from its claim until its upload has ended: the claim
// keeps a second resume off the job, and the journal room held for a failed
// job's retry is given back with it.
struct UploadResume {
  UploadResume(std::shared_ptr<models::ActiveEvent> job, std::string proofId)
      : job(std::move(job)), claim(std::move(proofId)) {}
  std::shared_ptr<models::ActiveEvent> job;
  ResumeClaim claim;
  JournalRoomHold room;
};

// The resumes queued by one pass of the upload retry, or by the recovery:
// whether the journal has room for a retry's lines beyond its reserve
// (looked at once, by the thread that queues them), and whether a retry
// was left for want of it (logged once).
class ResumePass {
 public:
  explicit ResumePass(std::stop_token stop) : stop_(std::move(stop)) {}

  bool stopped() const { return stop_.stop_requested(); }

  // Whether retries of failed uploads may be queued: the journal can take
  // a retry's lines beyond its reserve now.
  bool retriesFit() {
    if (!retriesFit_) {
      const base::Status room = checkJournalRoom(kUploadRetryLines);
      retriesFit_ = room.has_value();
      if (!room) noRoom(room.error());
    }
    return *retriesFit_;
  }

  void noRoom(const base::Error& why) {
    if (toldNoRoom_.exchange(true)) return;
    log().Warn().Err(why).Msg(
        "[job] No room on the data disk beyond the journal's reserve, failed uploads are retried later");
  }

 private:
  const std::stop_token stop_;
  std::optional<bool> retriesFit_;
  std::atomic<bool> toldNoRoom_ = false;
};

app::TaskLine& resumeLine() {
  static auto* line = new app::TaskLine(kUploadRetriesAtOnce, log(), "[job] An upload resume ended with an exception");
  return *line;
}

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

// Records the job's clip on the cloud again, queues its upload and hands
// it to a follower, in a slot of the resume line; nothing for a job without
// a proof id or clip, or one that another resume has since left done. A
// failed job's retry first holds the journal room its lines take.
void runResume(const std::shared_ptr<UploadResume>& claimed, ResumePass& pass) {
  if (pass.stopped()) return;
  // Read under the claim: a resume that ended just before this one began
  // has left the job done or failed anew.
  const models::ActiveEvent copy = CopyOf(*claimed->job);
  const std::string& proofId = copy.proofId;
  if (proofId.empty() || copy.filePath.empty()) return;
  if (copy.status != models::kJobError && copy.status != models::kJobUploading) return;
  if (copy.status == models::kJobError) {
    auto room = HoldJournalRoom(kUploadRetryLines);
    if (!room) return pass.noRoom(room.error());
    claimed->room = std::move(*room);
  }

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
  // The claim and the room go with the follower, until the upload ends.
  followUploadStatus(proofId, copy.filePath, [claimed] {});
}

// Queues the resume of the job's upload, unless one is queued or under way
// (false then).
bool queueResume(const std::shared_ptr<models::ActiveEvent>& job, const std::shared_ptr<ResumePass>& pass) {
  auto claimed = std::make_shared<UploadResume>(job, CopyOf(*job).proofId);
  if (!claimed->claim) return false;
  resumeLine().Add([claimed, pass] { runResume(claimed, *pass); });
  return true;
}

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

void recoverEventJob(const std::shared_ptr<models::ActiveEvent>& job, base::Time recoveryTime, bool cloudMode,
                     const std::shared_ptr<ResumePass>& resumes) {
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
    if (!uploading && (!isRetryableUpload(copy, cloudMode) || !resumes->retriesFit())) return;
    if (queueResume(job, resumes)) {
      log().Info().Str("proofID", copy.proofId).Str("status", status).Msg("[job] Resuming/Retrying upload...");
    }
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

void retryFailedUploads() {
  const bool cloudMode = savesToCloud();
  auto pass = std::make_shared<ResumePass>(maintenanceStopToken());
  for (const auto& job : GetAllJobs()) {
    const models::ActiveEvent copy = CopyOf(*job);
    if (copy.status != models::kJobError || !isRetryableUpload(copy, cloudMode)) continue;
    if (!pass->retriesFit()) return;
    if (!queueResume(job, pass)) continue;
    log().Info().Str("proofID", copy.proofId).Str("path", copy.filePath).Msg(
        "[job] Ticker auto-retrying failed upload...");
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
  auto resumes = std::make_shared<ResumePass>(maintenanceStopToken());
  for (const auto& job : interrupted) recoverEventJob(job, recoveryTime, cloudMode, resumes);
  recoverTranscodeJobs();
}

}  // namespace jobs
