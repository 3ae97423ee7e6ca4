// Following, resuming and retrying clip uploads against the cloud stand-in
// and the real upload and compression queues, and what the recovery does
// with each kind of interrupted job.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clips_world.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "api/json.h"
#include "app/app.h"
#include "base/context.h"
#include "cloud/client.h"
#include "i18n/i18n.h"
#include "jobs/event_jobs.h"
#include "jobs/hooks.h"
#include "jobs/jobs.h"
#include "jobs/recovery.h"
#include "jobs/upload_status_bridge.h"
#include "jobs/transcode_jobs.h"
#include "media/compression.h"
#include "support/small_disk.h"
#include "support/stored_jobs.h"
#include "support/wait.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UploadRecovery : public clips::ClipsTest {
 public:
  // A job of the given status whose clip (of the given bytes) the cloud
  // knows; fileSize is what the cut measured (-1: the file's size).
  std::shared_ptr<models::ActiveEvent> jobWithClip(const std::string& proofId, std::string_view status,
                                                   const std::string& bytes, int64_t measured = -1) {
    knownProof(proofId);
    const fs::path clip = storage() / "2025/03/01" / (proofId + ".mp4");
    testsupport::WriteFile(clip, bytes);
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = proofId;
    job->locationId = "loc_1";
    job->cameraId = "cam_1";
    job->startTime = base::Now() - 10min;
    job->endTime = base::Now() - 9min;
    job->status = std::string(status);
    job->filePath = clip.string();
    job->fileSize = measured < 0 ? static_cast<int64_t>(bytes.size()) : measured;
    job->duration = 60;
    job->videoCodec = "h264";
    jobs::AddJob(job);
    return job;
  }

  std::string recordedPath(const std::string& proofId) { return "/api/proof-videos/" + proofId + "/recorded"; }
};

TEST_F(UploadRecovery, TheFollowerCarriesAnUploadIntoTheJobWhenEverItLooks) {
  struct Case {
    std::string name;
    std::function<void(const std::string& proofId, const std::string& path)> before;
    std::string status;
    std::string error;
  };
  auto waitForUploadState = [](const std::string& path, const std::string& state) {
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          auto upload = uploader::GetUploadState(path);
          return upload && upload->Status == state;
        },
        20s));
  };
  const std::vector<Case> cases = {
      {"an upload that runs while it follows",
       [](const std::string& proofId, const std::string& path) { uploader::EnqueueProofUpload(proofId, path); },
       "SUCCESS", ""},
      {"an upload that succeeded before it came",
       [&](const std::string& proofId, const std::string& path) {
         uploader::EnqueueProofUpload(proofId, path);
         waitForUploadState(path, "success");
       },
       "SUCCESS", ""},
      {"an upload that failed before it came",
       [&](const std::string& proofId, const std::string& path) {
         for (int attempt = 0; attempt < 3; ++attempt) {
           clips::Cloud().Script("/api/proof-videos/" + proofId + "/upload-url",
                                 {503, R"({"code":"BUSY","error":{"message":"try later"}})"});
         }
         uploader::EnqueueProofUpload(proofId, path);
         waitForUploadState(path, "error");
       },
       "ERROR", "Kivandor Cloud returned HTTP 503 (BUSY): try later"},
      {"a clip the compression queue could not find",
       [](const std::string& proofId, const std::string& path) {
         fs::remove(path);
         media::EnqueueCompress({.proofId = proofId, .filePath = path, .isUpload = true});
       },
       "ERROR", "file not found"},
      {"no upload at all", [](const std::string&, const std::string&) {}, "ERROR", "upload did not start"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = fmt::format("follow-{}", ++index);
    auto job = jobWithClip(proofId, "UPLOADING", std::string(300 * 1024, 'v'));
    c.before(proofId, job->filePath);

    const auto started = std::chrono::steady_clock::now();
    jobs::bridgeUploadStatus(proofId, job->filePath);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto followed = jobs::CopyJob(proofId).value();
    EXPECT_EQ(followed.status, c.status);
    EXPECT_EQ(followed.isCloud, c.status == "SUCCESS");
    if (!c.error.empty()) {
      EXPECT_NE(followed.error.find(c.error), std::string::npos) << followed.error;
    }
  }
}

TEST_F(UploadRecovery, AFailedUploadThatRecoveryAndTheFirstRetryBothTakeIsResumedOnce) {
  configure({}, {}, [](models::AppSettings& settings) { settings.saveMode = "cloud"; });
  auto job = jobWithClip("resume-once", "ERROR", std::string(200 * 1024, 'r'));
  // Slow enough that both passes look while the first resume is under way.
  clips::Cloud().SetLatency(recordedPath("resume-once"), 300ms);

  std::thread recovery(jobs::RecoverJobs);
  jobs::retryFailedUploads();
  recovery.join();

  EXPECT_EQ(waitForStatus("resume-once", {"SUCCESS"}).isCloud, true);
  EXPECT_EQ(clips::Cloud().Requests(recordedPath("resume-once")).size(), 1u);
  EXPECT_EQ(clips::Cloud().store().Object("resume-once.mp4"), testsupport::ReadFile(job->filePath));
  // A resumed upload goes straight to the upload queue: the clip stays.
  EXPECT_TRUE(fs::exists(job->filePath));
}

TEST_F(UploadRecovery, OnlyWholeClipsMeantForTheCloudAreRetried) {
  struct Case {
    std::string name;
    bool cloudMode;
    bool transfer;
    int64_t measured;  // -1: the file's size
    bool keepFile;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"a whole clip in cloud mode", true, false, -1, true, true},
      {"a whole clip moved to the cloud from local mode", false, true, -1, true, true},
      {"a whole clip in local mode", false, false, -1, true, false},
      {"a clip cut short by a failed join", true, false, 999999, true, false},
      {"a clip never measured", true, false, 0, true, false},
      {"a clip that is gone", true, false, -1, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = fmt::format("retry-{}", ++index);
    configure({}, {}, [&](models::AppSettings& settings) { settings.saveMode = c.cloudMode ? "cloud" : "local"; });
    auto job = jobWithClip(proofId, "ERROR", std::string(100 * 1024, 'e'), c.measured);
    jobs::ChangeJob(*job, [&](models::ActiveEvent& record) { record.isTransferLocalToCloud = c.transfer; });
    if (!c.keepFile) fs::remove(job->filePath);

    EXPECT_EQ(jobs::isRetryableUpload(jobs::CopyOf(*job), c.cloudMode), c.retried);
    jobs::retryFailedUploads();
    if (c.retried) {
      EXPECT_EQ(waitForStatus(proofId, {"SUCCESS"}).status, "SUCCESS");
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(jobs::CopyJob(proofId)->status, "ERROR");
      EXPECT_EQ(clips::Cloud().Requests(recordedPath(proofId)).size(), 0u);
    }
  }
}

// The cloud's replies to the requests they are scripted for, held until
// the test lets them go, with how many are held at once.
class HeldReplies {
 public:
  // In the stand-in's connection task: waits until let go.
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    most_ = std::max(most_, held_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
  }
  bool waitUntilHeld(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return held_ >= count; });
  }
  void letGo() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t most_ = 0;
  bool open_ = false;
};

// Failed uploads are retried a few at a time, each in its turn: the cloud
// never has more than kUploadRetriesAtOnce of their requests at once, a new
// order's registration made while those are held back goes through without
// waiting for them, and every job is retried in the end.
TEST_F(UploadRecovery, FailedUploadsAreRetriedAFewAtATimeAndARegistrationDoesNotWaitBehindThem) {
  configure({}, {}, [](models::AppSettings& settings) { settings.saveMode = "cloud"; });
  auto replies = std::make_shared<HeldReplies>();
  struct LetGoAtTheEnd {
    std::shared_ptr<HeldReplies> replies;
    ~LetGoAtTheEnd() { replies->letGo(); }
  } letGo{replies};
  std::vector<std::string> proofIds;
  for (int i = 0; i < 12; ++i) {
    const std::string proofId = fmt::format("many-{}", i);
    jobWithClip(proofId, "ERROR", std::string(32 * 1024, 'm'));
    fakes::CloudReply held;
    held.passThrough = true;
    held.hold = [replies] { replies->hold(); };
    clips::Cloud().Script(recordedPath(proofId), held);
    proofIds.push_back(proofId);
  }

  jobs::retryFailedUploads();
  ASSERT_TRUE(replies->waitUntilHeld(jobs::kUploadRetriesAtOnce));
  auto client = cloud::NewDeviceClient(30s);
  ASSERT_TRUE(client) << client.error().message();
  const auto registered = client->CreateProofVideos(
      base::Context::WithTimeout(10s), {"ORD-DURING-RETRIES", "packing", "cloud", "", {{cloud::kRoleSingle}}});
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(replies->held(), jobs::kUploadRetriesAtOnce);

  replies->letGo();
  for (const std::string& proofId : proofIds) {
    EXPECT_EQ(waitForStatus(proofId, {"SUCCESS"}).status, "SUCCESS") << proofId;
    EXPECT_EQ(clips::Cloud().Requests(recordedPath(proofId)).size(), 1u) << proofId;
  }
  EXPECT_EQ(replies->most(), jobs::kUploadRetriesAtOnce);
}

// On a full data disk a failed job's upload is not retried, by the
// recovery or by a pass, since its lines could only go into the room the
// journal keeps in reserve for the orders being recorded; an upload that
// the end of the process cut off, an order's own, is resumed from that
// room all the same. Once there is room, the next pass retries it.
TEST_F(UploadRecovery, OnAFullDataDiskFailedUploadsWaitForRoomWhileInterruptedOnesResume) {
  testsupport::SmallDisk disk(dir_ / "data", 4 * jobs::kJobsJournalReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  jobs::LoadJobRegistries();
  configure({}, {}, [](models::AppSettings& settings) { settings.saveMode = "cloud"; });
  jobWithClip("full-failed", "ERROR", std::string(64 * 1024, 'f'));
  jobWithClip("full-interrupted", "UPLOADING", std::string(64 * 1024, 'i'));
  jobs::saveJobs();
  disk.Fill();

  jobs::RecoverJobs();
  EXPECT_EQ(waitForStatus("full-interrupted", {"SUCCESS"}).status, "SUCCESS");
  jobs::retryFailedUploads();
  EXPECT_EQ(jobs::CopyJob("full-failed")->status, "ERROR");
  EXPECT_EQ(clips::Cloud().Requests(recordedPath("full-failed")).size(), 0u);
  const nlohmann::json stored = testsupport::StoredJobs(disk.path());
  EXPECT_EQ(stored["full-failed"]["status"], "ERROR");
  EXPECT_EQ(stored["full-interrupted"]["status"], "SUCCESS");

  disk.Free();
  jobs::retryFailedUploads();
  EXPECT_EQ(waitForStatus("full-failed", {"SUCCESS"}).status, "SUCCESS");
}

TEST_F(UploadRecovery, RecoveryRequeuesInterruptedTranscodesAndFailsUploadsWhoseClipIsGone) {
  std::mutex mu;
  std::vector<std::string> requeued;
  jobs::TranscodeRequeueHook = [&](const std::shared_ptr<models::TranscodeJob>& job) {
    std::lock_guard lock(mu);
    requeued.push_back(job->proofId);
  };
  jobs::loadTranscodeJobs((dir_ / "transcode_jobs.json").string());
  for (const char* status : {"DOWNLOADING", "TRANSCODING", "UPLOADING", "SUCCESS", "CANCELLED"}) {
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = std::string("t-") + status;
    job->transcodeStatus = status;
    job->transcodeStartTime = base::Now();
    jobs::AddTranscodeJob(job);
  }
  auto gone = jobWithClip("gone-upload", "UPLOADING", "clip");
  fs::remove(gone->filePath);

  jobs::RecoverJobs();

  {
    std::lock_guard lock(mu);
    std::sort(requeued.begin(), requeued.end());
    EXPECT_EQ(requeued, (std::vector<std::string>{"t-DOWNLOADING", "t-TRANSCODING", "t-UPLOADING"}));
  }
  jobs::TranscodeRequeueHook = nullptr;
  const auto job = jobs::CopyJob("gone-upload").value();
  EXPECT_EQ(job.status, "ERROR");
  EXPECT_EQ(job.error, i18n::T("", "FILE_NOT_FOUND", {{"path", gone->filePath}}).Message);
}

TEST_F(UploadRecovery, AJobStartedWhileTheRecoveryWaitsIsNotTakenForAnInterruptedOne) {
  jobs::JobTimings timings = jobs::CurrentJobTimings();
  timings.recoveryDelay = 1s;
  jobs::SetJobTimings(timings);
  auto recordingJob = [](const std::string& proofId) {
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = proofId;
    job->locationId = "loc_1";
    job->cameraId = "cam_1";
    job->startTime = base::Now();
    job->status = "RECORDING";
    jobs::AddJob(job);
  };
  recordingJob("cut-off-by-the-restart");
  std::thread recovery(jobs::RecoverJobs);
  // A scan soon after the start, while the recovery waits.
  std::this_thread::sleep_for(200ms);
  recordingJob("scanned-after-the-start");
  recovery.join();
  // The one of the previous run is cut (and fails here: it has no segments).
  EXPECT_NE(jobs::CopyJob("cut-off-by-the-restart")->status, "RECORDING");
  EXPECT_EQ(jobs::CopyJob("scanned-after-the-start")->status, "RECORDING");
}

TEST_F(UploadRecovery, TheEndTheRecoveryGivesAnEventIsOnDiskBeforeItsCutWaitsForSegments) {
  jobs::JobTimings timings = jobs::CurrentJobTimings();
  timings.segmentFlushWait = 3s;
  jobs::SetJobTimings(timings);
  struct Case {
    std::string proofId;
    std::string status;
    base::Time end;  // stored before the crash
  };
  const base::Time started = base::Now() - 5s;
  const Case cases[] = {
      {"cut-off-recording", "RECORDING", {}},
      {"cut-without-end", "EXTRACTING", {}},
      // The next order's scan ended it; its "EXTRACTING" never reached the
      // disk. Its clip ends where the event did.
      {"ended-by-the-next-order", "RECORDING", started + 2s},
  };
  for (const auto& c : cases) {
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = c.proofId;
    job->locationId = "loc_1";
    job->cameraId = "cam_1";
    job->startTime = started;
    job->endTime = c.end;
    job->status = c.status;
    jobs::AddJob(job);
  }
  jobs::RecoverJobs();
  // A crash now would find every job cutting up to the end the recovery gave it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proofId);
    nlohmann::json stored;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          const nlohmann::json parsed = testsupport::StoredJobs(app::UserConfigDir());
          if (parsed.is_object() && parsed.contains(c.proofId)) stored = parsed[c.proofId];
          return stored.is_object() && stored.value("status", "") == "EXTRACTING" &&
                 stored.value("endTime", "") != "0001-01-01T00:00:00Z";
        },
        2s, 20ms));
    EXPECT_EQ(stored.value("status", ""), "EXTRACTING") << stored.dump();
    EXPECT_EQ(stored.value("endTime", ""), base::FormatRFC3339Nano(jobs::CopyJob(c.proofId)->endTime));
    if (!base::IsZero(c.end)) {
      EXPECT_EQ(jobs::CopyJob(c.proofId)->endTime, c.end);
    }
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(testsupport::Eventually([&] { return jobs::CopyJob(c.proofId)->status == "ERROR"; }, 10s));
  }
}

// Recordings that the end of the process cut off are taken up as the
// registries are read back: each turns "EXTRACTING", on the disk at once,
// with the end of its camera's video as its end, however long the service
// was down; one the next order had ended keeps its end. The cuts then hold
// the video there is, and an event whose camera sent nothing fails.
TEST_F(UploadRecovery, ARecordingCutOffByTheEndOfTheProcessEndsWhereItsVideoEnds) {
  configure({clips::Camera("cam_1"), clips::Camera("cam_2")}, {clips::Station("loc_1", {"cam_1", "cam_2"})});
  // cam_1 filmed until the machine died; cam_2 had stopped before the order.
  // The times are the test's own: cam_1's segment began before midnight and
  // the order after it.
  const base::Time died = base::FromLocal(2025, 3, 2, 0, 0, 37);
  putSegment("cam_1", died - 50s, died);
  putSegment("cam_2", died - 160s, died - 100s);
  const base::Time started = died - 30s;
  struct Case {
    std::string proofId;
    std::string camera;
    std::string status;
    base::Time storedEnd;
    base::Time end;  // after the salvage
    std::string outcome;
  };
  const Case cases[] = {
      {"p-cut-off", "cam_1", "RECORDING", {}, died, "SUCCESS"},
      {"p-flush", "cam_1", "WAITING_DISK_FLUSH", {}, died, "SUCCESS"},
      {"p-ended", "cam_1", "RECORDING", started + 10s, started + 10s, "SUCCESS"},
      {"p-no-video", "cam_2", "RECORDING", {}, started, "ERROR"},
  };
  for (const Case& c : cases) {
    knownProof(c.proofId);
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = c.proofId;
    job->locationId = "loc_1";
    job->cameraId = c.camera;
    job->startTime = started;
    job->endTime = c.storedEnd;
    job->status = c.status;
    job->filePath = (storage() / (c.proofId + ".mp4")).string();
    jobs::AddJob(job);
  }

  jobs::SalvageInterruptedRecordings();
  const nlohmann::json stored = testsupport::StoredJobs(app::UserConfigDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proofId);
    const auto job = jobs::CopyJob(c.proofId).value();
    EXPECT_EQ(job.status, "EXTRACTING");
    EXPECT_EQ(job.endTime, c.end);
    EXPECT_EQ(stored[c.proofId]["status"], "EXTRACTING");
    EXPECT_EQ(stored[c.proofId]["endTime"], base::FormatRFC3339Nano(c.end));
  }

  jobs::RecoverJobs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proofId);
    const auto job = waitForStatus(c.proofId, {"SUCCESS", "ERROR"});
    EXPECT_EQ(job.status, c.outcome) << job.error;
    if (c.outcome == "SUCCESS") {
      // From the start (less the margin) to the end, no later.
      EXPECT_NEAR(job.duration, std::chrono::duration<double>(c.end - started).count() + 1, 1.5);
    }
  }
}

}  // namespace
