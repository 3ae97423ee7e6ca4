// The retention clean-up on temporary trees whose modification times the
// test sets: capture history folders (protected while an unfinished job may
// still cut from them), clips of the storage folder (and the user's own
// files beside them), and the jobs of both registries.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "capture/history.h"
#include "clips_world.h"
#include "jobs/event_jobs.h"
#include "jobs/retention.h"
#include "jobs/transcode_jobs.h"
#include "support/history_media.h"
#include "support/stored_jobs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Retention : public clips::ClipsTest {
 public:
  // A folder (and its parents) created with the given modification time.
  fs::path folder(const fs::path& path, base::Time modified) {
    fs::create_directories(path);
    testsupport::SetModified(path, modified);
    return path;
  }
  fs::path file(const fs::path& path, base::Time modified) {
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, "bytes");
    testsupport::SetModified(path, modified);
    return path;
  }
  void job(const std::string& proofId, const std::string& status, base::Time start, base::Time end,
           const std::string& cameraId = "cam_1") {
    auto record = std::make_shared<models::ActiveEvent>();
    record->proofId = proofId;
    record->cameraId = cameraId;
    record->status = status;
    record->startTime = start;
    record->endTime = end;
    jobs::AddJob(record);
  }
  void settings(int64_t days, int64_t hours) {
    configure({}, {}, [&](models::AppSettings& s) {
      s.localVideoRetentionDays = days;
      s.rawVideoRetentionHours = hours;
    });
  }
};

TEST_F(Retention, OldHistoryFoldersGoUnlessAnUnfinishedJobMayStillCutFromThem) {
  const base::Time now = base::Now();
  auto hourOf = [](const std::string& camera, base::Time t) { return fs::path(capture::GetCameraStorageDir(camera, t)); };
  // ret_1: an hour folder last written 90 minutes ago and one written 30
  // minutes ago that holds an old segment (files are not judged one by
  // one), in day folders that are still being written.
  const fs::path stale = folder(hourOf("ret_1", now - 90min), now - 90min);
  const fs::path fresh = folder(hourOf("ret_1", now - 30min), now);
  file(fresh / "rec_00-00.ts", now - 5h);
  testsupport::SetModified(fresh, now - 30min);
  testsupport::SetModified(stale.parent_path(), now);
  testsupport::SetModified(fresh.parent_path(), now);
  // ret_2: a whole day folder written 3 hours ago; ret_3: the same, but a
  // job that is still uploading began there; ret_4: a job that ended.
  const fs::path oldDay = folder(hourOf("ret_2", now - 3h), now - 3h).parent_path();
  const fs::path protectedHour = folder(hourOf("ret_3", now - 3h), now - 3h);
  const fs::path finishedHour = folder(hourOf("ret_4", now - 3h), now - 3h);
  job("r-uploading", "UPLOADING", now - 3h + 10min, now - 2h, "ret_3");
  job("r-done", "SUCCESS", now - 3h + 10min, now - 2h, "ret_4");
  for (const std::string camera : {"ret_2", "ret_3", "ret_4"}) {
    for (fs::path p = hourOf(camera, now - 3h).parent_path(); p != capture::HistoryRoot(); p = p.parent_path()) {
      testsupport::SetModified(p, now - 3h);
    }
  }

  // A negative setting counts as the default of one hour.
  settings(45, -5);
  jobs::runCleanupPass();

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh / "rec_00-00.ts"));
  EXPECT_FALSE(fs::exists(oldDay));
  EXPECT_TRUE(fs::exists(oldDay.parent_path())) << "month folders stay";
  EXPECT_TRUE(fs::exists(protectedHour));
  EXPECT_FALSE(fs::exists(finishedHour));
  EXPECT_TRUE(fs::exists(finishedHour.parent_path().parent_path())) << "month folders stay";
}

TEST_F(Retention, OnlyOldClipsInTheStorageDayFoldersAreDeleted) {
  const base::Time now = base::Now();
  const base::Time old = now - 46 * 24h;
  const fs::path day = storage() / "2025" / "01" / "10";
  struct Case {
    fs::path path;
    base::Time modified;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {day / "p1.mp4", old, true},
      {day / "p1_stamped.MP4", old, true},
      {day / "p1.mp4.raw.mp4", old, true},
      {day / "p2.mp4", now - 44 * 24h, false},
      {day / "p1.ts", old, false},
      {day / "kept" / "p3.mp4", old, false},
      {storage() / "holiday.mp4", old, false},
      {storage() / "Family" / "2024" / "beach.mp4", old, false},
      {storage() / "2025" / "01" / "family.mp4", old, false},
  };
  for (const Case& c : cases) file(c.path, c.modified);

  // A negative setting counts as the default of 45 days.
  settings(-3, 1);
  jobs::runCleanupPass();

  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.deleted) << c.path;
}

TEST_F(Retention, FinishedJobsAreForgottenAfterTheirTime) {
  const base::Time now = base::Now();
  const base::Time zero;
  struct Case {
    std::string status;
    base::Time start;
    base::Time end;
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"SUCCESS", now - 2h, now - 61min, true},       {"SUCCESS", now - 2h, now - 59min, false},
      {"ERROR", now - 50h, now - 49h, true},          {"ERROR", now - 50h, now - 47h, false},
      {"UPLOADING", now - 361h, now - 100h, true},    {"UPLOADING", now - 359h, now - 300h, false},
      {"RECORDING", now - 361h, zero, true},          {"RECORDING", now - 2h, zero, false},
      {"ERROR", now - 361h, zero, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) job("f" + std::to_string(i), cases[i].status, cases[i].start, cases[i].end);
  struct TranscodeCase {
    std::string status;
    base::Time start;
    base::Time end;
    bool forgotten;
  };
  const std::vector<TranscodeCase> transcodes = {
      {"CANCELLED", now - 14h, now - 13h, true},
      {"SUCCESS", now - 14h, now - 11h, false},
      {"TRANSCODING", now - 13h, zero, true},
      {"TRANSCODING", now - 1h, zero, false},
  };
  jobs::loadTranscodeJobs((dir_ / "transcode_jobs.json").string());
  for (size_t i = 0; i < transcodes.size(); ++i) {
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = "t" + std::to_string(i);
    job->transcodeStatus = transcodes[i].status;
    job->transcodeStartTime = transcodes[i].start;
    job->transcodeEndTime = transcodes[i].end;
    jobs::AddTranscodeJob(job);
  }

  jobs::cleanupFinishedJobs();

  const nlohmann::json stored = testsupport::StoredJobs(app::UserConfigDir());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string proofId = "f" + std::to_string(i);
    EXPECT_EQ(jobs::CopyJob(proofId).has_value(), !cases[i].forgotten) << cases[i].status << " " << i;
    EXPECT_EQ(stored.contains(proofId), !cases[i].forgotten) << proofId;
  }
  for (size_t i = 0; i < transcodes.size(); ++i) {
    EXPECT_EQ(jobs::CopyTranscodeJob("t" + std::to_string(i)).has_value(), !transcodes[i].forgotten)
        << transcodes[i].status << " " << i;
  }
}

}  // namespace
