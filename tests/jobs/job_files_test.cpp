// The two job files: their exact bytes, reading them back at start, and
// that a failed or interrupted write never leaves a damaged file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "jobs/transcode_jobs.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

class JobFiles : public testing::Test {
 protected:
  void SetUp() override { jobs::LoadJobRegistries(); }

  std::filesystem::path jobsFile() const { return dir_ / "jobs.json"; }
  std::filesystem::path transcodeFile() const { return dir_ / "transcode_jobs.json"; }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataDir_{"KIVANDOR_DATA_DIR", dir_.path().string()};
  testsupport::ScopedTimeZone zone_{"<+07>-7"};
};

// 2025-03-01 10:04:05.123 at +07:00.
base::Time sampleTime() { return base::FromLocal(2025, 3, 1, 10, 4, 5) + 123ms; }

std::shared_ptr<models::ActiveEvent> recordingJob() {
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = "p1";
  job->locationId = "loc_1700000000";
  job->cameraId = "cam_1";
  job->code = "SPX<A&B>";
  job->startTime = sampleTime();
  job->videoType = "packing";
  job->unixNano = 1740798245123000000;
  job->maxMinutes = 30;
  job->status = "RECORDING";
  job->filePath = "/data/2025/03/01/p1.mp4";
  job->videoCodec = "h264";
  job->sourceType = "rtsp";
  job->width = 1920;
  job->height = 1080;
  return job;
}

std::shared_ptr<models::ActiveEvent> failedJob() {
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = "p0";
  job->startTime = sampleTime();
  job->endTime = sampleTime() + 90s;
  job->status = "ERROR";
  job->progress = 100;
  job->error = "Không tìm thấy segment";
  job->isCloud = true;
  job->isTransferLocalToCloud = true;
  return job;
}

constexpr const char* kJobsGolden = R"({
  "p0": {
    "proofId": "p0",
    "locationId": "",
    "cameraId": "",
    "code": "",
    "startTime": "2025-03-01T10:04:05.123+07:00",
    "endTime": "2025-03-01T10:05:35.123+07:00",
    "videoType": "",
    "unixNano": 0,
    "maxMinutes": 0,
    "status": "ERROR",
    "progress": 100,
    "error": "Không tìm thấy segment",
    "isCloud": true,
    "isTransferLocalToCloud": true,
    "xxHashAt": "0001-01-01T00:00:00Z"
  },
  "p1": {
    "proofId": "p1",
    "locationId": "loc_1700000000",
    "cameraId": "cam_1",
    "code": "SPX\u003cA\u0026B\u003e",
    "startTime": "2025-03-01T10:04:05.123+07:00",
    "endTime": "0001-01-01T00:00:00Z",
    "videoType": "packing",
    "unixNano": 1740798245123000000,
    "maxMinutes": 30,
    "status": "RECORDING",
    "progress": 0,
    "filePath": "/data/2025/03/01/p1.mp4",
    "duration": 12.5,
    "fileSize": 1048576,
    "isCloud": false,
    "isTransferLocalToCloud": false,
    "xxHash": "0123456789abcdef",
    "xxHashAt": "2025-03-01T10:04:05.123+07:00",
    "videoCodec": "h264",
    "sourceType": "rtsp",
    "width": 1920,
    "height": 1080
  }
})";

TEST_F(JobFiles, EventJobsAreWrittenInTheirExactFormAndReadBack) {
  // Entered out of order: the file lists proof ids in ascending order.
  jobs::AddJob(recordingJob());
  jobs::AddJob(failedJob());
  jobs::SetJobMetadata("p1", 1048576, 12.5);
  jobs::SetJobXXHash("p1", "0123456789abcdef");
  jobs::ChangeJob("p1", [](models::ActiveEvent& job) { job.xxHashAt = sampleTime(); });
  jobs::saveJobs();

  EXPECT_EQ(ReadFile(jobsFile()), kJobsGolden);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jobs.json.tmp"));
  EXPECT_EQ(std::filesystem::status(jobsFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644) & ~std::filesystem::perms(::umask(::umask(0))));

  // A restart reads the same jobs back, and writing them again gives the same bytes.
  jobs::LoadJobRegistries();
  auto loaded = jobs::CopyJob("p1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->code, "SPX<A&B>");
  EXPECT_EQ(loaded->startTime, sampleTime());
  EXPECT_EQ(loaded->duration, 12.5);
  EXPECT_EQ(jobs::CopyAllJobs().size(), 2u);
  WriteFile(jobsFile(), "");
  jobs::saveJobs();
  EXPECT_EQ(ReadFile(jobsFile()), kJobsGolden);
}

constexpr const char* kTranscodeGolden = R"({
  "t1": {
    "proofId": "t1",
    "metadata": {
      "id": "t1",
      "proofId": "t1",
      "code": "SPX1",
      "name": "",
      "filePath": "ABC123.mp4",
      "organizationId": 0,
      "orgMemberId": 0,
      "isMainCam": true,
      "inputType": "",
      "inputMode": "",
      "mode": "",
      "position": 0,
      "rtsp": "",
      "isQRCam": null,
      "isPublic": false,
      "recordAt": 1740798245,
      "duration": 0,
      "fileSize": 2048,
      "isCloud": true,
      "isTransferLocalToCloud": false,
      "videoCodec": "hevc",
      "subProofIds": [
        "t2"
      ],
      "subCam": {
        "id": "t2"
      }
    },
    "isMainCam": true,
    "subProofIds": [
      "t2"
    ],
    "targetStage": "local",
    "transcodeStatus": "TRANSCODED",
    "transcodeProgress": 100,
    "transcodeStartTime": "2025-03-01T10:04:05.123+07:00",
    "transcodeEndTime": "2025-03-01T10:04:35.123+07:00",
    "transcodeDuration": 30,
    "transcodeSize": 4096,
    "transcodeFilePath": "/data/ABC123_transcode.mp4",
    "availableLinks": {
      "original_1": "http://127.0.0.1:1984/api/video/playback?path=%2Fdata%2FABC123_transcode.mp4",
      "stamped_1": null
    },
    "transcodeHash": "fedcba9876543210",
    "updatedAt": "2025-03-01T10:04:35.123+07:00",
    "editParams": {
      "isEditJob": false,
      "layout": "",
      "subProofId": "",
      "overlayPosition": "",
      "widthPct": 0,
      "texts": [],
      "overwrite": false,
      "swapVideo": false
    }
  },
  "t2": {
    "proofId": "t2",
    "transcodeStatus": "CANCELLED",
    "transcodeProgress": 0,
    "transcodeStartTime": "0001-01-01T00:00:00Z",
    "transcodeEndTime": "0001-01-01T00:00:00Z",
    "updatedAt": "2025-03-01T10:04:35.123+07:00"
  }
})";

TEST_F(JobFiles, TranscodeJobsAreWrittenInTheirExactFormAndReadBack) {
  auto main = std::make_shared<models::TranscodeJob>();
  main->proofId = "t1";
  models::CloudMediaMetadata metadata;
  metadata.id = "t1";
  metadata.proofId = "t1";
  metadata.code = "SPX1";
  metadata.filePath = "ABC123.mp4";
  metadata.isMainCam = true;
  metadata.recordAt = 1740798245;
  metadata.fileSize = 2048;
  metadata.isCloud = true;
  metadata.videoCodec = "hevc";
  metadata.subProofIds = {"t2"};
  metadata.subCam = models::SubCamInfo{"t2"};
  main->metadata = metadata;
  main->isMainCam = true;
  main->subProofIds = {"t2"};
  main->targetStage = "local";
  main->transcodeStatus = "TRANSCODED";
  main->transcodeProgress = 100;
  main->transcodeStartTime = sampleTime();
  main->transcodeEndTime = sampleTime() + 30s;
  main->transcodeDuration = 30;
  main->transcodeSize = 4096;
  main->transcodeFilePath = "/data/ABC123_transcode.mp4";
  main->availableLinks = {
      {"stamped_1", std::nullopt},
      {"original_1", "http://127.0.0.1:1984/api/video/playback?path=%2Fdata%2FABC123_transcode.mp4"}};
  main->transcodeHash = "fedcba9876543210";
  main->editParams = models::VideoEditParams{};
  main->PlayableURLCloud = "https://cloud.example/only-in-memory";
  auto sub = std::make_shared<models::TranscodeJob>();
  sub->proofId = "t2";
  sub->transcodeStatus = "CANCELLED";

  jobs::AddTranscodeJob(sub);
  jobs::AddTranscodeJob(main);
  for (const char* id : {"t1", "t2"}) {
    jobs::ChangeTranscodeJob(id, [](models::TranscodeJob& job) { job.updatedAt = sampleTime() + 30s; });
  }
  jobs::saveTranscodeJobs();
  EXPECT_EQ(ReadFile(transcodeFile()), kTranscodeGolden);

  // A job never sent before takes its start time as its update time.
  std::string stored = kTranscodeGolden;
  const std::string updated = R"("updatedAt": "2025-03-01T10:04:35.123+07:00",)";
  stored.replace(stored.find(updated), updated.size(), R"("updatedAt": "0001-01-01T00:00:00Z",)");
  WriteFile(transcodeFile(), stored);
  jobs::LoadJobRegistries();
  auto loaded = jobs::CopyTranscodeJob("t1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->updatedAt, sampleTime());
  ASSERT_TRUE(loaded->metadata);
  EXPECT_EQ(loaded->metadata->isMainCam, api::Json(true));
  EXPECT_EQ(loaded->availableLinks.at("stamped_1"), std::nullopt);
  EXPECT_EQ(jobs::CopyTranscodeJob("t2")->updatedAt, sampleTime() + 30s);
}

// Whole numbers of a stored job keep every digit through a start and the
// next write: a scan's time in nanoseconds and a clip's size in bytes.
TEST_F(JobFiles, WholeNumbersOfAStoredJobKeepEveryDigit) {
  WriteFile(jobsFile(), R"({"p1": {"proofId": "p1", "unixNano": 1700000000000000001, "fileSize": 9007199254740993}})");
  jobs::LoadJobRegistries();
  ASSERT_TRUE(jobs::CopyJob("p1"));
  EXPECT_EQ(jobs::CopyJob("p1")->unixNano, 1700000000000000001);
  EXPECT_EQ(jobs::CopyJob("p1")->fileSize, 9007199254740993);

  jobs::UpdateJobStatus("p1", "EXTRACTING", 0, "");
  jobs::saveJobs();
  const std::string written = ReadFile(jobsFile());
  EXPECT_NE(written.find(R"("unixNano": 1700000000000000001,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("fileSize": 9007199254740993,)"), std::string::npos) << written;
}

// A write makes again only the texts of the jobs that changed since the last
// one and copies the others as they were. A record changed behind the
// registry's back (which the service never does) shows it: its old text stays
// in the file until the registry changes it.
TEST_F(JobFiles, AWriteMakesAgainOnlyTheTextsOfJobsThatChanged) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool madeAgain;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false},
      {"another job changed", [] { jobs::UpdateJobStatus("p1", "EXTRACTING", 0, ""); }, false},
      {"another job left", [] { jobs::RemoveJobs({"p1"}); }, false},
      {"its status", [] { jobs::UpdateJobStatus("p0", "UPLOADING", -1, ""); }, true},
      {"its progress alone, which is written with the next change",
       [] { jobs::UpdateJobStatus("p0", "UPLOADING", 37, ""); }, true},
      {"a field set by the cut", [] { jobs::SetJobFilePath("p0", "/data/p0.mp4"); }, true},
      {"a change through the registry",
       [] { jobs::ChangeJob("p0", [](models::ActiveEvent& job) { job.duration = 3; }); }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::AddJob(failedJob());
    jobs::AddJob(recordingJob());
    jobs::saveJobs();
    const std::string behind = "behind the registry " + std::to_string(++round);
    jobs::GetJob("p0")->code = behind;

    c.change();
    jobs::saveJobs();
    auto parsed = api::ParseJSON(ReadFile(jobsFile()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["p0"]["code"], c.madeAgain ? behind : "");
    EXPECT_EQ(parsed->contains("p1"), jobs::CopyJob("p1").has_value());
  }

  // A record entered again under its id is written from the new record.
  auto again = failedJob();
  again->code = "entered again";
  jobs::EnterJob(again);
  jobs::saveJobs();
  EXPECT_EQ((*api::ParseJSON(ReadFile(jobsFile())))["p0"]["code"], "entered again");
  // A registry read back has its texts made as it is read, before anyone
  // can change it: the first write after a start makes none again, so it
  // holds the registry's lock no longer than any other write.
  jobs::LoadJobRegistries();
  jobs::GetJob("p0")->code = "behind the registry, after a read";
  jobs::saveJobs();
  EXPECT_EQ((*api::ParseJSON(ReadFile(jobsFile())))["p0"]["code"], "entered again");
}

// The files kept aside beside the job files, by name.
std::vector<std::string> keptAside(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".broken-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(JobFiles, UnreadableFilesAreKeptAsideAndWhatCouldBeReadLoads) {
  struct Case {
    std::string name;
    std::string content;
    size_t loaded;
    bool keptAside;
  };
  const Case cases[] = {
      {"invalid JSON", "{\"p1\": {\"proofId\": ", 0, true},
      {"not an object of jobs", "[1, 2]", 0, true},
      {"a wrongly typed field", R"({"p1": {"proofId": 5}})", 0, true},
      {"one bad record among good ones", R"({"p1": {"proofId": 5}, "p2": {"proofId": "p2"}})", 1, true},
      {"null entries are dropped", R"({"p1": null, "p2": {"proofId": "p2", "unknown": 1}})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : keptAside(dir_.path())) std::filesystem::remove(dir_ / name);
    WriteFile(jobsFile(), c.content);
    WriteFile(transcodeFile(), c.content);
    jobs::LoadJobRegistries();
    EXPECT_EQ(jobs::CopyAllJobs().size(), c.loaded);
    EXPECT_EQ(jobs::CopyAllTranscodeJobs().size(), c.loaded);
    const auto aside = keptAside(dir_.path());
    ASSERT_EQ(aside.size(), c.keptAside ? 2u : 0u);
    for (const auto& name : aside) {
      EXPECT_TRUE(name.starts_with("jobs.json.broken-") || name.starts_with("transcode_jobs.json.broken-")) << name;
      EXPECT_EQ(ReadFile(dir_ / name), c.content) << name;
    }

    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = "p9";
    jobs::AddJob(job);
    jobs::saveJobs();
    auto parsed = api::ParseJSON(ReadFile(jobsFile()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), c.loaded + 1);
    EXPECT_TRUE(parsed->contains("p9"));
  }
}

TEST_F(JobFiles, AFailedWriteOrACrashBeforeTheRenameLeavesTheOldFileWhole) {
  jobs::AddJob(recordingJob());
  jobs::flushJobs();
  const std::string before = ReadFile(jobsFile());

  // The temporary name is taken by a folder: the file cannot be written,
  // the change is kept by the journal.
  std::filesystem::create_directory(dir_ / "jobs.json.tmp");
  jobs::UpdateJobStatus("p1", "EXTRACTING", 0, "");
  jobs::flushJobs();
  EXPECT_EQ(ReadFile(jobsFile()), before);
  EXPECT_EQ(jobs::CopyJob("p1")->status, "EXTRACTING");  // memory is unaffected
  std::filesystem::remove(dir_ / "jobs.json.tmp");

  // A crash after a half-written temporary file: the start reads the old
  // file with the journal laid over it and writes both into the file.
  WriteFile(dir_ / "jobs.json.tmp", before.substr(0, before.size() / 2));
  jobs::LoadJobRegistries();
  ASSERT_TRUE(jobs::CopyJob("p1"));
  EXPECT_EQ(jobs::CopyJob("p1")->status, "EXTRACTING");
  auto parsed = api::ParseJSON(ReadFile(jobsFile()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["p1"]["status"], "EXTRACTING");
  EXPECT_EQ(ReadFile(dir_ / "jobs.journal"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jobs.json.tmp"));
}

// A process killed while it rewrites a large file, at moments inside the
// write (the temporary file exists), leaves a file that holds every job.
TEST_F(JobFiles, AProcessKilledWhileWritingLeavesAWholeFile) {
  constexpr int kJobs = 3000;
  for (int i = 0; i < kJobs; ++i) {
    auto job = recordingJob();
    job->proofId = "proof_" + std::to_string(i);
    jobs::EnterJob(job);
  }
  jobs::saveJobs();
  ASSERT_GT(std::filesystem::file_size(jobsFile()), 1'000'000u);
  const std::string temporary = (dir_ / "jobs.json.tmp").string();

  int killedBeforeRename = 0;
  for (const auto extraWait : {0us, 0us, 100us, 300us, 1000us, 0us}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only this thread exists in the child; it rewrites the file until killed.
      for (int round = 0;; ++round) {
        jobs::ChangeJob("proof_0", [&](models::ActiveEvent& job) { job.progress = round % 100; });
        jobs::saveJobs();
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::access(temporary.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    const auto until = std::chrono::steady_clock::now() + extraWait;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (::access(temporary.c_str(), F_OK) == 0) ++killedBeforeRename;

    auto parsed = api::ParseJSON(ReadFile(jobsFile()));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size(), static_cast<size_t>(kJobs));
    std::filesystem::remove(temporary);
  }
  // The kills did land inside writes.
  EXPECT_GT(killedBeforeRename, 0);
}

}  // namespace
