// The real binary started over a "jobs.json" left by a run that ended in
// the middle of its work, with a capture history of real segments, the
// device signed in to the cloud stand-in program and cloud mode on: every
// stored state is taken up as the recovery says, each failed upload is
// resumed once, and old jobs are forgotten.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/partial_file.h"
#include "base/time.h"
#include "db/db.h"
#include "db/settings.h"
#include "service_world.h"
#include "support/history_media.h"
#include "support/service_calls.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kDeviceId = "device-jobs-1";

std::string rfc3339(base::Time t) { return base::IsZero(t) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Nano(t); }

std::string dayFolder(base::Time t) {
  const base::LocalTime local = base::ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d}", local.year, local.month, local.day);
}

class JobsRestart : public integrationtest::ServiceWithCloud {
 public:
  fs::path history() const { return service_.root() / "roaming" / "Kivandor" / "history" / "cam_1"; }

  // The station as a paired device in cloud mode with one camera.
  void storeStation() {
    storePairedStation(json{{"saveMode", "cloud"},
                            {"deleteFileAfterUpload", false},
                            {"maxEventDuration", 30},
                            {"language", "en"}},
                       kDeviceId);
  }

  // One-minute segments from the minute of from up to now, the last one
  // still being written.
  void recordHistory(base::Time from, base::Time now) {
    const base::LocalTime first = base::ToLocal(from);
    for (base::Time start = base::FromLocal(first.year, first.month, first.day, first.hour, first.minute, 0);
         start <= now; start += 60s) {
      const base::LocalTime local = base::ToLocal(start);
      const fs::path path = history() / fmt::format("{}/{:02d}/rec_{:02d}-{:02d}.ts", dayFolder(start), local.hour,
                                                    local.minute, local.second);
      testsupport::PutMedia(path, testsupport::MediaKind::Segment, {}, std::min(start + 60s, now));
    }
  }

  // A clip of the storage folder; its size.
  int64_t clip(const std::string& proofId, size_t bytes) {
    std::mt19937 generator(static_cast<unsigned>(bytes));
    std::string content(bytes, '\0');
    for (auto& c : content) c = static_cast<char>(generator());
    testsupport::WriteFile(clipPath(proofId), content);
    return static_cast<int64_t>(bytes);
  }
  std::string clipPath(const std::string& proofId) const { return (storage() / day_ / (proofId + ".mp4")).string(); }

  // A job of the previous run, and its proof video on the cloud.
  json job(const std::string& proofId, const std::string& status, base::Time start, base::Time end,
           int64_t fileSize = 0, const std::string& error = "") {
    cloud_.Control("POST", "/_fake/api/proof-videos",
                   json{{"proofId", proofId},
                        {"cameraRole", "single"},
                        {"fileName", proofId + ".mp4"},
                        {"createdAt", rfc3339(start)},
                        {"status", "recording"},
                        {"isCloud", false}}
                       .dump());
    json record = {{"proofId", proofId},   {"locationId", "loc_1"},       {"cameraId", "cam_1"},
                   {"code", "SPX" + proofId}, {"startTime", rfc3339(start)}, {"endTime", rfc3339(end)},
                   {"videoType", "packing"}, {"unixNano", start.time_since_epoch().count()},
                   {"maxMinutes", 30},        {"status", status},             {"progress", 0},
                   {"filePath", clipPath(proofId)}, {"isCloud", false},   {"isTransferLocalToCloud", false},
                   {"xxHashAt", rfc3339({})}, {"videoCodec", "h264"},       {"sourceType", "rtsp"}};
    if (fileSize > 0) {
      record["fileSize"] = fileSize;
      record["duration"] = 60;
    }
    if (!error.empty()) record["error"] = error;
    return record;
  }

  json storedJobs() const { return storedFile("jobs.json"); }

  // Read once: every clip of a test lies in one day folder, also when the
  // test runs across midnight.
  const std::string day_ = dayFolder(base::Now());
};

TEST_F(JobsRestart, EveryStoredStateIsTakenUpAfterARestart) {
  storeStation();
  const base::Time now = base::Now();
  recordHistory(now - 4min, now);

  json jobs = json::object();
  auto add = [&](const json& record) { jobs[record["proofId"].get<std::string>()] = record; };
  // Cut off while recording (twice, once in a state earlier versions wrote),
  // and while cutting.
  add(job("p-rec", "RECORDING", now - 70s, {}));
  add(job("p-flush", "WAITING_DISK_FLUSH", now - 50s, {}));
  add(job("p-ext", "EXTRACTING", now - 150s, now - 120s));
  // Cut off while uploading: one clip is there, one is gone.
  add(job("p-upl", "UPLOADING", now - 10min, now - 9min, clip("p-upl", 150 * 1024)));
  add(job("p-gone", "UPLOADING", now - 10min, now - 9min, 4096));
  // Failed uploads: a whole clip, and one whose join broke off.
  add(job("p-err", "ERROR", now - 20min, now - 19min, clip("p-err", 90 * 1024), "upload failed"));
  add(job("p-cut", "ERROR", now - 20min, now - 19min, clip("p-cut", 1000) + 5000, "Video processing error: x"));
  // Done: lately, and long enough ago to be forgotten.
  add(job("p-done", "SUCCESS", now - 20min, now - 10min, 2048));
  add(job("p-old", "SUCCESS", now - 3h, now - 2h, 2048));
  testsupport::WriteFile(service_.dataDir() / "jobs.json", jobs.dump(2));

  const base::Time launched = base::Now();
  ASSERT_TRUE(service_.Start()) << service_.console();

  const std::set<std::string> settling = {"p-rec", "p-flush", "p-ext", "p-upl", "p-gone", "p-err"};
  json stored;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    stored = storedJobs();
    bool settled = stored.is_object();
    for (const auto& proofId : settling) {
      const std::string status = stored.is_object() ? stored.value(proofId, json::object()).value("status", "") : "";
      settled = settled && (status == "SUCCESS" || status == "ERROR");
    }
    if (settled) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(stored.is_object()) << service_.logFileText();

  // Recordings are cut up to where their video ends, the interrupted cut up
  // to its stored end, and all three are uploaded.
  for (const std::string proofId : {"p-rec", "p-flush", "p-ext", "p-upl", "p-err"}) {
    const json& record = stored[proofId];
    EXPECT_EQ(record["status"], "SUCCESS") << proofId << ": " << record.dump() << service_.logFileText();
    EXPECT_EQ(record["isCloud"], true) << proofId;
  }
  // The history's last write, not the restart: the time the service was
  // down is no part of the order.
  for (const std::string proofId : {"p-rec", "p-flush"}) {
    const auto end = base::ParseRFC3339(stored[proofId]["endTime"].get<std::string>());
    ASSERT_TRUE(end) << proofId;
    EXPECT_LT(*end, launched) << proofId;
    EXPECT_LT(std::chrono::abs(*end - now), 1s) << proofId;
  }
  EXPECT_EQ(stored["p-ext"]["endTime"], rfc3339(now - 120s));
  // Each clip is as long as the history it found (up to the moment the
  // history ends), not as its window, which reaches to the restart.
  EXPECT_NEAR(stored["p-ext"]["duration"].get<double>(), 32, 2.5);
  EXPECT_NEAR(stored["p-rec"]["duration"].get<double>(), 71, 2.5);
  EXPECT_NEAR(stored["p-flush"]["duration"].get<double>(), 51, 2.5);

  const json objects = cloud_.Control("GET", "/_fake/store/objects");
  std::set<std::string> uploaded;
  for (const auto& object : objects) uploaded.insert(object["key"].get<std::string>());
  EXPECT_EQ(uploaded,
            (std::set<std::string>{"p-rec.mp4", "p-flush.mp4", "p-ext.mp4", "p-upl.mp4", "p-err.mp4"}));

  // The failed upload was resumed by the recovery or by the first retry,
  // not by both; the broken clip was not retried at all.
  EXPECT_EQ(cloud_.Requests("/api/proof-videos/p-err/recorded").size(), 1u);
  EXPECT_EQ(cloud_.Requests("/api/proof-videos/p-cut/recorded").size(), 0u);
  EXPECT_EQ(stored["p-cut"]["status"], "ERROR");
  EXPECT_EQ(stored["p-cut"]["error"], "Video processing error: x");

  EXPECT_EQ(stored["p-gone"]["status"], "ERROR");
  EXPECT_EQ(stored["p-gone"]["error"], "File not found: " + clipPath("p-gone"));
  EXPECT_EQ(stored["p-done"]["status"], "SUCCESS");
  EXPECT_FALSE(stored.contains("p-old"));

  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  const std::string logged = service_.logFileText();
  EXPECT_NE(logged.find("[job] Power loss detected, salvaging video..."), std::string::npos);
  EXPECT_NE(logged.find("[job] Resuming interrupted video extraction..."), std::string::npos);
  EXPECT_NE(logged.find("[job] File not found for resume upload"), std::string::npos);
  // Nothing of the cuts is left: no parts' folder beside their clips, nor
  // anything in the temporary folders.
  for (const auto& entry : fs::recursive_directory_iterator(service_.root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("extract_") || base::IsPartialFileName(name)) << entry.path();
  }
}

}  // namespace

namespace {

// The status of a stored job; "" when the file or the job is missing.
std::string statusIn(const json& stored, const std::string& proofId) {
  return stored.is_object() ? stored.value(proofId, json::object()).value("status", "") : "";
}

// Killed while the recovery waits to cut a recording that a crash cut off:
// the end the recovery gave it is already stored, and the next start cuts
// up to that end instead of moving it out to its own start.
TEST_F(JobsRestart, AKillWhileTheRecoveryWaitsToCutLeavesTheEventsWindowAsTheRecoverySetIt) {
  storeStation();
  const base::Time now = base::Now();
  recordHistory(now - 3min, now);
  json jobs = json::object();
  jobs["p-rec"] = job("p-rec", "RECORDING", now - 70s, {});
  testsupport::WriteFile(service_.dataDir() / "jobs.json", jobs.dump(2));

  ASSERT_TRUE(service_.Start()) << service_.console();
  // The cut waits 11 seconds for the last segment; the new end is stored
  // before that wait.
  json recovered;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        recovered = storedJobs();
        const std::string status = statusIn(recovered, "p-rec");
        return !status.empty() && status != "RECORDING";
      },
      8s))
      << recovered.dump() << service_.logFileText();
  EXPECT_EQ(recovered["p-rec"]["status"], "EXTRACTING");
  const json start = recovered["p-rec"]["startTime"];
  const json end = recovered["p-rec"]["endTime"];
  EXPECT_EQ(service_.Stop(SIGKILL), 128 + SIGKILL);

  ASSERT_TRUE(service_.Start()) << service_.console();
  json stored;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        stored = storedJobs();
        const std::string status = statusIn(stored, "p-rec");
        return status == "SUCCESS" || status == "ERROR";
      },
      90s, 200ms))
      << stored.dump() << service_.logFileText();
  EXPECT_EQ(stored["p-rec"]["status"], "SUCCESS") << stored.dump();
  EXPECT_EQ(stored["p-rec"]["startTime"], start);
  EXPECT_EQ(stored["p-rec"]["endTime"], end);
  EXPECT_EQ(service_.Stop(SIGTERM), 0);

  // The second start took the cut up again; it found no recording to end.
  const std::string log = service_.logFileText();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[job] Power loss detected, salvaging video..."), 1u) << log;
  EXPECT_EQ(count("[job] Resuming interrupted video extraction..."), 1u) << log;
}

// Job files that a crash or a disk fault left unreadable are kept aside
// under a dated name, and the service starts with what could be read.
TEST_F(JobsRestart, UnreadableJobFilesAreKeptAsideAndTheServiceStartsWithWhatCouldBeRead) {
  storeStation();
  const base::Time now = base::Now();
  json jobs = json::object();
  jobs["p-done"] = job("p-done", "SUCCESS", now - 20min, now - 10min, 2048);
  jobs["p-bad"] = json{{"proofId", "p-bad"}, {"startTime", 5}, {"status", "RECORDING"}};
  const std::string jobsText = jobs.dump(2);
  const std::string transcodeText = R"({"t-1": {"proofId": "t-1", "transcodeSt)";
  testsupport::WriteFile(service_.dataDir() / "jobs.json", jobsText);
  testsupport::WriteFile(service_.dataDir() / "transcode_jobs.json", transcodeText);

  ASSERT_TRUE(service_.Start()) << service_.console();
  const json listed = testsupport::CallService("GET", "/api/location/event/list-active");
  ASSERT_EQ(listed.value("code", ""), "SUCCESS") << listed.dump();
  std::set<std::string> proofIds;
  for (const auto& record : listed["data"]) proofIds.insert(record.value("proofId", ""));
  EXPECT_EQ(proofIds, std::set<std::string>{"p-done"});
  EXPECT_EQ(service_.Stop(SIGTERM), 0);

  // Each file is beside its place under "<name>.broken-<YYYYMMDD-HHMMSS>",
  // whole, and the log names it.
  const std::string log = service_.logFileText();
  for (const auto& [name, text] : {std::pair{std::string("jobs.json"), jobsText},
                                  std::pair{std::string("transcode_jobs.json"), transcodeText}}) {
    SCOPED_TRACE(name);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(service_.dataDir())) {
      if (entry.path().filename().string().starts_with(name + ".broken-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string suffix = aside[0].filename().string().substr(name.size() + 8);
    EXPECT_EQ(suffix.size(), 15u) << suffix;
    EXPECT_EQ(suffix.find_first_not_of("0123456789-"), std::string::npos) << suffix;
    EXPECT_EQ(suffix[8], '-') << suffix;
    EXPECT_EQ(testsupport::ReadFile(aside[0]), text);
    EXPECT_NE(log.find("[job] Unreadable " + name + " kept aside, starting with what could be read"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;
  }
  // What is saved now holds what could be read.
  const json saved = storedJobs();
  if (!saved.is_discarded()) {
    EXPECT_TRUE(saved.contains("p-done")) << saved.dump();
    EXPECT_FALSE(saved.contains("p-bad")) << saved.dump();
  }
}

}  // namespace
