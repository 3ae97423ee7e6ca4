#include "jobs/upload_status_bridge.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <tuple>

#include "api/json.h"
#include "base/strings.h"
#include "jobs/event_jobs.h"
#include "jobs/job_file.h"
#include "jobs/jobs.h"
#include "media/compression.h"
#include "uploader/uploader.h"

namespace jobs {

namespace {

using Clock = std::chrono::steady_clock;

struct UploadLine {
  std::string status;
  double progress = 0;
  std::string message;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("status", &UploadLine::status), api::field("progress", &UploadLine::progress),
                      api::field("message", &UploadLine::message)};
  }
};

void finishUploaded(const std::string& proofId) {
  // isCloud first, so that the "SUCCESS" that is sent carries it.
  ChangeJob(proofId, [](models::ActiveEvent& job) { job.isCloud = true; });
  UpdateJobStatus(proofId, std::string(models::kJobSuccess), 100, "");
  (void)persistJobs();
}

void failUpload(const std::string& proofId, const std::string& message) {
  UpdateJobStatus(proofId, std::string(models::kJobError), 0, message.empty() ? "upload failed" : message);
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
    if (decoded) UpdateJobStatus(proofId, std::string(models::kJobUploading), static_cast<int>(parsed.progress), "");
    return false;
  }
  if (base::Contains(line, "\"error\"")) {
    failUpload(proofId, decoded ? parsed.message : "");
    return true;
  }
  return false;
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

}  // namespace jobs
