#include "jobs/upload_status_bridge.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "api/json.h"
#include "app/task.h"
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

// One follower of an upload between its looks at it.
class UploadFollower {
 public:
  UploadFollower(std::string proofId, std::string filePath)
      : proofId_(std::move(proofId)),
        filePath_(std::move(filePath)),
        idleLimit_(CurrentJobTimings().uploadIdleLimit),
        lines_(uploader::SubscribeStatus(filePath_)),
        lastSign_(Clock::now()) {}

  // Takes the status lines that came, waiting up to `wait` for the first,
  // and when none came looks at where the upload stands; true once the job
  // has been told how the upload ended.
  bool look(std::chrono::milliseconds wait) {
    std::string line;
    auto taken = lines_->Next(line, wait);
    if (taken == base::LineQueue::Take::Line) {
      lastSign_ = Clock::now();
      do {
        if (applyLine(proofId_, line)) return true;
      } while ((taken = lines_->Next(line, std::chrono::milliseconds(0))) == base::LineQueue::Take::Line);
      if (taken == base::LineQueue::Take::TimedOut) return false;
    }
    const UploadStand stand = standOf(proofId_, filePath_);
    if (stand == UploadStand::Ended) return true;
    if (stand == UploadStand::Alive) lastSign_ = Clock::now();
    if (Clock::now() - lastSign_ > idleLimit_) {
      log().Warn().Str("proofID", proofId_).Str("path", filePath_).Msg(
          "[job] No upload of the clip started, giving up");
      failUpload(proofId_, "upload did not start");
      return true;
    }
    // The upload this queue followed has ended and another one is coming.
    if (taken == base::LineQueue::Take::Closed) lines_ = uploader::SubscribeStatus(filePath_);
    return false;
  }

 private:
  const std::string proofId_;
  const std::string filePath_;
  const std::chrono::nanoseconds idleLimit_;
  std::shared_ptr<base::LineQueue> lines_;
  Clock::time_point lastSign_;
};

// The uploads followed without a thread of their own (followUploadStatus),
// and whether a task is looking at them.
struct Followed {
  UploadFollower follower;
  std::function<void()> done;
};
std::mutex followedMu;
std::vector<std::unique_ptr<Followed>> followed;  // under followedMu
bool watching = false;                            // under followedMu

// Looks at every followed upload in turn, once every poll, until none is
// left.
void watchFollowed() {
  for (;;) {
    std::vector<std::unique_ptr<Followed>> round;
    {
      std::lock_guard lock(followedMu);
      if (followed.empty()) {
        watching = false;
        return;
      }
      round.swap(followed);
    }
    std::vector<std::unique_ptr<Followed>> waiting;
    for (auto& one : round) {
      bool ended = true;
      // A look that throws ends that follower, not the others'.
      (void)app::RunCatching([&] { ended = one->follower.look(std::chrono::milliseconds(0)); });
      if (ended) {
        (void)app::RunCatching(one->done);
      } else {
        waiting.push_back(std::move(one));
      }
    }
    {
      std::lock_guard lock(followedMu);
      for (auto& one : waiting) followed.push_back(std::move(one));
    }
    std::this_thread::sleep_for(CurrentJobTimings().uploadPoll);
  }
}

}  // namespace

void bridgeUploadStatus(const std::string& proofId, const std::string& filePath) {
  const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(CurrentJobTimings().uploadPoll);
  UploadFollower follower(proofId, filePath);
  while (!follower.look(poll)) {
  }
}

void followUploadStatus(const std::string& proofId, const std::string& filePath, std::function<void()> done) {
  auto one = std::make_unique<Followed>(UploadFollower(proofId, filePath), std::move(done));
  std::lock_guard lock(followedMu);
  followed.push_back(std::move(one));
  if (watching) return;
  watching = true;
  app::Go(watchFollowed);
}

}  // namespace jobs
