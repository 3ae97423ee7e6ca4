// The scan road of the real binary under faults, with the cloud stand-in
// program, an RTSP camera and a pseudo-terminal as the station's scanner:
// orders scanned close together while the cloud is slow, an order scanned
// while the station is still being activated, a scanner pulled out under an
// active station and plugged in again, the power cut right after a scan
// was announced, the service going down during an order (stopped, killed,
// or with its captures at a power cut) for longer than the order had
// recorded, a camera that sends its first picture seconds after its
// capture started, one that freezes during an order, one that goes away
// while its capture is retried and an order is scanned, and a storage folder
// no clip can be made in.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/process.h"
#include "fakes/pty_scanner.h"
#include "fakes/rtsp_source.h"
#include "fakes/stand_ins.h"
#include "service_world.h"
#include "support/history_media.h"
#include "support/hub_client.h"
#include "support/process_status.h"
#include "support/service_calls.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TextOf;

constexpr const char* kDeviceId = "device-scan-road-1";
constexpr const char* kRegistrations = "/api/proof-videos";

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  return testsupport::CallService(method, target, body);
}

// The event job of the order code; null when there is none.
json jobWithCode(const std::string& code) {
  const json jobs = call("GET", "/api/location/event/list-active");
  if (!jobs.is_object() || !jobs["data"].is_array()) return nullptr;
  for (const auto& job : jobs["data"]) {
    if (job.value("code", "") == code) return job;
  }
  return nullptr;
}

base::Time timeOf(const json& job, const char* key) {
  auto parsed = base::ParseRFC3339(TextOf(job, key));
  EXPECT_TRUE(parsed) << key << " of " << job.dump();
  return parsed ? *parsed : base::Time{};
}

bool ended(const json& job) {
  const std::string status = TextOf(job, "status");
  return status == "SUCCESS" || status == "ERROR";
}

// Where the camera's video ends as its history shows it: the latest end of
// its one-minute segments, each ending at its last write or a minute after
// the start its name and folders give, whichever comes first. None while it
// holds no segment with data.
std::optional<base::Time> historyVideoEnd(const fs::path& history) {
  std::optional<base::Time> end;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(history, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    int minute = 0;
    int second = 0;
    struct stat info {};
    if (std::sscanf(path.filename().c_str(), "rec_%d-%d.ts", &minute, &second) != 2 ||
        ::stat(path.c_str(), &info) != 0 || info.st_size == 0) {
      continue;
    }
    const fs::path hour = path.parent_path();
    const fs::path day = hour.parent_path();
    const fs::path month = day.parent_path();
    const base::Time start =
        base::FromLocal(std::stoi(month.parent_path().filename()), std::stoi(month.filename()),
                        std::stoi(day.filename()), std::stoi(hour.filename()), minute, second);
    const base::Time fileEnd = std::min(start + 60s, base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    if (!end || fileEnd > *end) end = fileEnd;
  }
  return end;
}

// The binary signed in to the cloud stand-in, clips kept on this computer
// with one second of tail, one RTSP camera and one station whose scanner is
// the pseudo-terminal; the station is not active yet.
class ScanRoad : public integrationtest::ServiceWithCloud {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<fakes::RtspSource>(cameraOptions_);
    ASSERT_TRUE(camera_->ok()) << camera_->error();
    ASSERT_TRUE(scanner_.ok());
    service_.setEnv("KIVANDOR_SERIAL_PORTS", scanner_.port());
    ASSERT_TRUE(cloud_.PairDevice(service_.dataDir(), kDeviceId));
    ASSERT_TRUE(service_.Start()) << service_.console();
    ASSERT_TRUE(testsupport::Eventually(
        [] { return TextOf(call("GET", "/api/auth/status")["data"], "status") == "authenticated"; }, 15s))
        << service_.logFileText();
    ASSERT_EQ(TextOf(call("POST", "/api/config/settings",
                          {{"saveMode", "local"}, {"postRecord", 1}, {"stopPostRecord", 1}}),
                     "code"),
              "SUCCESS");
    const json savedCamera = call("POST", "/api/camera/save",
                                  {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera_->url("/main")},
                                   {"substream", camera_->url("/sub")}});
    ASSERT_EQ(TextOf(savedCamera, "code"), "SUCCESS") << savedCamera.dump();
    cameraId_ = savedCamera["data"]["id"];
    json station = {{"name", "Bàn 1"}, {"cameraIds", {cameraId_}}, {"barcodeDeviceId", scanner_.port()}};
    if (!startSound_.empty()) station["startSound"] = startSound_;
    const json savedStation = call("POST", "/api/location/save", station);
    ASSERT_EQ(TextOf(savedStation, "code"), "SUCCESS") << savedStation.dump();
    stationId_ = savedStation["data"]["id"];
  }

  void TearDown() override {
    if (!service_.running()) return;
    EXPECT_EQ(service_.Stop(SIGTERM), 0) << service_.logFileText();
  }

  json activate() { return call("POST", "/api/location/active", {{"id", stationId_}}); }

  bool scannerOpen(std::chrono::milliseconds timeout = 10s, std::chrono::milliseconds step = 20ms) {
    return testsupport::Eventually(
        [&] { return call("GET", "/api/barcode/status?device=" + scanner_.port())["data"].value("connected", false); },
        timeout, step);
  }

  // Activates the station, scans the code and waits until its job records.
  void activateAndScan(const std::string& code) {
    const json activated = activate();
    ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
    ASSERT_TRUE(scannerOpen());
    ASSERT_TRUE(scanner_.Type(code + "\r\n"));
    ASSERT_TRUE(cloud_.WaitForRequests(kRegistrations, 1, 20s)) << service_.logFileText();
    ASSERT_TRUE(testsupport::Eventually([&] { return TextOf(jobWithCode(code), "status") == "RECORDING"; }, 40s))
        << service_.logFileText();
  }

  // Stops the station's recording by its scanner and waits until the job of
  // the code has ended.
  json stopAndWaitForTheEnd(const std::string& code) {
    EXPECT_TRUE(scanner_.Type("MWSTOP\r\n"));
    return waitForTheEnd(code);
  }

  // Waits until the job of the code has ended.
  json waitForTheEnd(const std::string& code) {
    json job;
    const bool done = testsupport::Eventually(
        [&] {
          job = jobWithCode(code);
          return ended(job);
        },
        90s, 250ms);
    EXPECT_TRUE(done) << job.dump() << service_.logFileText();
    return job;
  }

  // What a test's camera is like, and the station's start sound ("" for
  // none), set before SetUp.
  fakes::RtspSource::Options cameraOptions_;
  std::string startSound_;
  std::unique_ptr<fakes::RtspSource> camera_;
  fakes::PtyScanner scanner_{temp_ / "ports" / "scanner"};
  std::string cameraId_;
  std::string stationId_;
};

TEST_F(ScanRoad, TwoOrdersScannedCloseTogetherRecordInScanOrderWhenTheFirstRegistrationIsSlow) {
  const json activated = activate();
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  ASSERT_TRUE(scannerOpen());
  // The first registration is answered two seconds late, the second at once.
  cloud_.Control("POST", std::string("/_fake/script?path=") + kRegistrations, R"({"passThrough":true,"delayMs":2000})");

  ASSERT_TRUE(scanner_.Type("ORD-A\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(scanner_.Type("ORD-B\r\n"));
  ASSERT_TRUE(cloud_.WaitForRequests(kRegistrations, 2, 20s)) << service_.logFileText();
  ASSERT_TRUE(testsupport::Eventually([] { return TextOf(jobWithCode("ORD-B"), "status") == "RECORDING"; }, 20s))
      << service_.logFileText();
  // ORD-B's start ended ORD-A.
  EXPECT_TRUE(testsupport::Eventually([] { return TextOf(jobWithCode("ORD-A"), "status") != "RECORDING"; }, 10s));
  std::this_thread::sleep_for(3s);

  const json second = stopAndWaitForTheEnd("ORD-B");
  json first;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        first = jobWithCode("ORD-A");
        return ended(first);
      },
      90s, 250ms))
      << first.dump();
  // ORD-A lasted until ORD-B's scan was taken up: a moment, which may hold
  // no picture to cut.
  if (first["status"] == "ERROR") {
    EXPECT_NE(TextOf(first, "error"), "") << first.dump();
  }
  EXPECT_EQ(second["status"], "SUCCESS") << second.dump() << service_.logFileText();
  EXPECT_LT(timeOf(first, "startTime"), timeOf(second, "startTime"));
  EXPECT_LE(timeOf(first, "endTime"), timeOf(second, "startTime") + 2s) << first.dump() << second.dump();
  // ORD-B recorded from its scan to the stop, a few seconds, not a moment.
  EXPECT_GT(timeOf(second, "endTime") - timeOf(second, "startTime"), 3s) << second.dump();
}

// While the activation brings the cameras up (the first camera start of a
// fresh process probes the encoders first), the scanner is already open.
TEST_F(ScanRoad, AnOrderScannedWhileTheStationIsActivatedEndsAsAClipOrAFailedJobWithItsReason) {
  std::thread activation([&] {
    const json activated = activate();
    EXPECT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump();
  });
  const bool open = scannerOpen(30s, 5ms);
  if (open) {
    EXPECT_TRUE(scanner_.Type("ORD-EARLY\r\n"));
  }
  activation.join();
  ASSERT_TRUE(open) << service_.logFileText();
  ASSERT_TRUE(cloud_.WaitForRequests(kRegistrations, 1, 40s)) << service_.logFileText();

  json job;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        job = jobWithCode("ORD-EARLY");
        return !job.is_null();
      },
      40s))
      << service_.logFileText();
  if (TextOf(job, "status") == "RECORDING") {
    std::this_thread::sleep_for(2s);
    job = stopAndWaitForTheEnd("ORD-EARLY");
  }
  ASSERT_TRUE(ended(job)) << job.dump();
  if (job["status"] == "SUCCESS") {
    EXPECT_TRUE(fs::exists(TextOf(job, "filePath"))) << job.dump();
  } else {
    EXPECT_NE(TextOf(job, "error"), "") << job.dump();
  }
}

TEST_F(ScanRoad, AScannerPulledOutUnderAnActiveStationIsToldAndTheStationRecordsAgainOnceItIsBack) {
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  const json activated = activate();
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  // The activation's own notice shows that the hub counts this client.
  ASSERT_EQ(hub.NextWith("location/status", "reason", "manual", 10s).type, "location/status");
  ASSERT_TRUE(scannerOpen());

  scanner_.Unplug();
  const ws::Message gone = hub.NextWith("location/status", "reason", "scanner_disconnected", 10s);
  ASSERT_EQ(gone.type, "location/status") << service_.logFileText();
  EXPECT_EQ(gone.value.dump(), R"({"locationId":")" + stationId_ +
                                  R"(","isActive":true,"reason":"scanner_disconnected","ffmpegCmd":"","ffmpegErr":""})");
  const ws::Message notice = hub.NextWith("orchestrator/error", "locationId", stationId_, 10s);
  EXPECT_EQ(TextOf(notice.value, "error"), "read " + scanner_.port() + ": device disconnected") << notice.value;
  const json status = call("GET", "/api/barcode/status?device=" + scanner_.port());
  EXPECT_EQ(status["data"].value("connected", true), false) << status.dump();
  EXPECT_NE(status["data"].value("error", ""), "") << status.dump();

  ASSERT_TRUE(scanner_.Plug());
  ASSERT_EQ(hub.NextWith("location/status", "reason", "scanner_reconnected", 20s).type, "location/status")
      << service_.logFileText();
  ASSERT_TRUE(scanner_.Type("ORD-BACK\r\n"));
  ASSERT_TRUE(cloud_.WaitForRequests(kRegistrations, 1, 20s)) << service_.logFileText();
  ASSERT_TRUE(testsupport::Eventually([] { return TextOf(jobWithCode("ORD-BACK"), "status") == "RECORDING"; }, 20s))
      << service_.logFileText();
  std::this_thread::sleep_for(2s);
  const json job = stopAndWaitForTheEnd("ORD-BACK");
  EXPECT_EQ(job["status"], "SUCCESS") << job.dump() << service_.logFileText();

  const std::string log = service_.logFileText();
  EXPECT_NE(log.find("[barcode] read loop ended"), std::string::npos);
  EXPECT_NE(log.find("[orchestrator] Scanner of the location went away"), std::string::npos);
}

// A station that has held 40,000 jobs (failed uploads kept for two days),
// so that writing "jobs.json" takes a while.
class ScanRoadWithManyJobs : public ScanRoad {
 protected:
  static constexpr int kHeldJobs = 40000;

  void SetUp() override {
    const base::Time ended = base::Now() - std::chrono::hours(1);
    std::string text = "{";
    for (int i = 0; i < kHeldJobs; ++i) {
      const std::string proofId = "held-" + std::to_string(i) + "-8f14e45f-ceea-467f-a8b3";
      const json job = {{"proofId", proofId},
                        {"locationId", "loc_gone"},
                        {"cameraId", "cam_gone"},
                        {"code", "SPXVN" + std::to_string(i)},
                        {"startTime", base::FormatRFC3339Nano(ended - std::chrono::seconds(40))},
                        {"endTime", base::FormatRFC3339Nano(ended)},
                        {"videoType", "packing"},
                        {"unixNano", 1700000000000000001},
                        {"maxMinutes", 30},
                        {"status", "ERROR"},
                        {"progress", 0},
                        {"error", "Kivandor Cloud returned HTTP 503 (UNAVAILABLE): upstream connect error"},
                        {"filePath", "/nowhere/" + proofId + ".mp4"},
                        {"isCloud", false},
                        {"isTransferLocalToCloud", false},
                        {"xxHashAt", "0001-01-01T00:00:00Z"}};
      text += (i == 0 ? "\"" : ",\"") + proofId + "\":" + job.dump();
    }
    text += "}";
    fs::create_directories(service_.dataDir());
    testsupport::WriteFile(service_.dataDir() / "jobs.json", text);
    ScanRoad::SetUp();
  }
};

// The power goes the moment the next order's recording is announced: after
// the start, that order has its job (its clip is cut up to the start) and
// the order before it keeps the end the scan gave it, instead of being
// stretched over the next packing up to the start.
TEST_F(ScanRoadWithManyJobs, AKillRightAfterAScanWasAnnouncedKeepsTheNewOrdersJobAndThePreviousOrdersEnd) {
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  const json activated = activate();
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  ASSERT_TRUE(scannerOpen());

  ASSERT_TRUE(scanner_.Type("ORD-BEFORE\r\n"));
  const ws::Message before = hub.NextWith("location/event/job/update", "code", "ORD-BEFORE", 30s);
  ASSERT_EQ(TextOf(before.value, "status"), "RECORDING") << before.value << service_.logFileText();
  ASSERT_TRUE(scanner_.Type("ORD-CUT\r\n"));
  const ws::Message cut = hub.NextWith("location/event/job/update", "code", "ORD-CUT", 30s);
  EXPECT_EQ(service_.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(TextOf(cut.value, "status"), "RECORDING") << cut.value << service_.logFileText();
  const base::Time cutStart = timeOf(cut.value, "startTime");

  ASSERT_TRUE(service_.Start()) << service_.console();
  testsupport::HubClient restarted(testsupport::ServiceProcess::kPort, false);
  const json listed = call("GET", "/api/location/event/list-active");
  json recorded, previous;
  for (const auto& job : listed.value("data", json::array())) {
    if (job.value("code", "") == "ORD-CUT") recorded = job;
    if (job.value("code", "") == "ORD-BEFORE") previous = job;
  }
  ASSERT_FALSE(recorded.is_null()) << service_.logFileText();
  EXPECT_EQ(timeOf(recorded, "startTime"), cutStart) << recorded.dump();
  ASSERT_FALSE(previous.is_null()) << service_.logFileText();
  EXPECT_LE(timeOf(previous, "endTime"), cutStart) << previous.dump();
  EXPECT_GT(timeOf(previous, "endTime"), timeOf(previous, "startTime")) << previous.dump();

  // The recovery takes both up: the previous order's cut up to its end, the
  // cut-off one's up to where its video ends (the capture, which outlived
  // the service, filmed on until this start). (Whether a clip comes out
  // depends on what the capture had written when the power went.)
  auto lastUpdate = [&](const std::string& code) {
    ws::Message update;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended(update.value) && std::chrono::steady_clock::now() < deadline) {
      update = restarted.NextWith("location/event/job/update", "code", code, 10s);
    }
    return update.value;
  };
  const json ordBefore = lastUpdate("ORD-BEFORE");
  const json ordCut = lastUpdate("ORD-CUT");
  ASSERT_TRUE(ended(ordBefore)) << ordBefore.dump() << service_.logFileText();
  EXPECT_EQ(timeOf(ordBefore, "endTime"), timeOf(previous, "endTime")) << ordBefore.dump();
  ASSERT_TRUE(ended(ordCut)) << ordCut.dump() << service_.logFileText();
  // Where the video ends, whatever the camera sent before this start ended
  // the capture: on a busy machine that may be nothing after the kill.
  const auto videoEnd = historyVideoEnd(service_.dataDir() / "history" / cameraId_);
  ASSERT_TRUE(videoEnd);
  EXPECT_EQ(base::FormatRFC3339Nano(timeOf(ordCut, "endTime")),
            base::FormatRFC3339Nano(std::max(*videoEnd, cutStart)))
      << ordCut.dump();
}


// The service goes down some seconds into an order and stays down longer
// than that: however it went (stopped, killed alone, or with its captures
// as at a power cut), the order keeps a clip of the video its camera sent,
// not a verdict that the camera sent video for too little of the order and
// the downtime; from its first answer after the start the service never
// reports the order as recording; and a stop writes the order's end into
// "jobs.json" itself before the process ends.
TEST_F(ScanRoad, AnOrderCutOffByAStopOrACrashKeepsItsVideoHoweverLongTheServiceWasDown) {
  constexpr auto kRecorded = 4s;
  constexpr auto kDown = 9s;
  const auto powerCut = [&] {
    const std::vector<int> captures = testsupport::FFmpegRunsNaming(service_.root().string());
    ASSERT_FALSE(captures.empty());
    ::kill(service_.pid(), SIGKILL);
    for (int pid : captures) ::kill(pid, SIGKILL);
    EXPECT_EQ(service_.Stop(0), 128 + SIGKILL);
  };
  struct Case {
    std::string code;
    std::function<void()> goDown;
    // Captures that outlive the service film on until the next start, and
    // that video may stay in the clip.
    bool filmsWhileDown;
  };
  const Case cases[] = {
      {"ORD-STOPPED", [&] { EXPECT_EQ(service_.Stop(SIGTERM), 0); }, false},
      {"ORD-KILLED", [&] { EXPECT_EQ(service_.Stop(SIGKILL), 128 + SIGKILL); }, true},
      {"ORD-POWER-CUT", powerCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    activateAndScan(c.code);
    if (HasFatalFailure()) return;
    const base::Time started = timeOf(jobWithCode(c.code), "startTime");
    std::this_thread::sleep_for(kRecorded);
    const base::Time wentDown = base::Now();
    c.goDown();
    if (HasFatalFailure()) return;
    if (c.code == "ORD-STOPPED") {
      const json file = json::parse(testsupport::ReadFile(service_.dataDir() / "jobs.json"), nullptr, false);
      json stored;
      for (const auto& [proofId, job] : file.items()) {
        if (job.value("code", "") == c.code) stored = job;
      }
      EXPECT_EQ(TextOf(stored, "status"), "EXTRACTING") << file.dump();
      const base::Time end = timeOf(stored, "endTime");
      EXPECT_GE(end, wentDown) << stored.dump();
      EXPECT_LT(end, base::Now()) << stored.dump();
    }
    std::this_thread::sleep_for(kDown);

    ASSERT_TRUE(service_.Start()) << service_.console();
    testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
    const json first = jobWithCode(c.code);
    ASSERT_FALSE(first.is_null()) << service_.logFileText();
    EXPECT_NE(TextOf(first, "status"), "RECORDING") << first.dump();
    ws::Message update;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended(update.value) && std::chrono::steady_clock::now() < deadline) {
      update = hub.NextWith("location/event/job/update", "code", c.code, 10s);
      EXPECT_NE(TextOf(update.value, "status"), "RECORDING") << update.value;
    }
    const json job = update.value;
    ASSERT_EQ(TextOf(job, "status"), "SUCCESS") << job.dump() << service_.logFileText();
    const double recorded = std::chrono::duration<double>(wentDown - started).count();
    const double duration = job.value("duration", 0.0);
    EXPECT_GT(duration, recorded - 2) << job.dump();
    EXPECT_LT(duration, recorded + (c.filmsWhileDown ? std::chrono::duration<double>(kDown).count() + 10 : 4))
        << job.dump();
    EXPECT_TRUE(fs::exists(TextOf(job, "filePath"))) << job.dump();
    ASSERT_TRUE(testsupport::Eventually(
        [] { return TextOf(call("GET", "/api/auth/status")["data"], "status") == "authenticated"; }, 15s))
        << service_.logFileText();
  }
}

// The data folder on a disk of its own that fills up, the capture history
// kept on another so that the camera films on.
class ScanRoadOnAFullDisk : public ScanRoad {
 protected:
  void SetUp() override {
    if (!disk_.ok()) GTEST_SKIP() << disk_.why();
    ASSERT_TRUE(disk_.Borrow("history", temp_ / "history"));
    ScanRoad::SetUp();
  }

  testsupport::SmallDisk disk_{service_.dataDir(), 16 * 1024 * 1024};
};

// With the data disk full, a scan whose jobs cannot be stored is refused
// the way a failed registration is, before the cloud is asked: nothing of
// it is announced, no proof video of it is left on the cloud, and the page
// is told why. The order that was recording ends with the refusal, and its
// end is on the disk as the next start would read it, not only announced,
// while the service runs on. Once there is room again the next order
// records, and after a restart the orders the packer was told of are there
// and the refused one is not.
TEST_F(ScanRoadOnAFullDisk, AScanWhoseJobsCannotBeStoredIsRefusedAndNoAnnouncedOrderIsLost) {
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  const json activated = activate();
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  ASSERT_TRUE(scannerOpen());
  ASSERT_TRUE(scanner_.Type("ORD-RUNNING\r\n"));
  const ws::Message running = hub.NextWith("location/event/job/update", "code", "ORD-RUNNING", 30s);
  ASSERT_EQ(TextOf(running.value, "status"), "RECORDING") << running.value << service_.logFileText();
  const std::string runningId = TextOf(running.value, "proofId");

  disk_.Fill();
  ASSERT_TRUE(scanner_.Type("ORD-FULL\r\n"));
  const ws::Message refused = hub.NextWith("orchestrator/error", "code", "ORD-FULL", 30s);
  ASSERT_EQ(refused.type, "orchestrator/error") << service_.logFileText();
  EXPECT_EQ(TextOf(refused.value, "locationId"), stationId_);
  const std::string error = TextOf(refused.value, "error");
  EXPECT_NE(error.find("the order ORD-FULL was not recorded"), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(error.find(service_.root().string()), std::string::npos) << error;
  // A job update of the order would have come before the refusal.
  EXPECT_EQ(hub.NextWith("location/event/job/update", "code", "ORD-FULL", 0ms).type, "<nothing>");
  EXPECT_TRUE(jobWithCode("ORD-FULL").is_null());
  EXPECT_EQ(cloud_.Requests(kRegistrations).size(), 1u);
  ws::Message ended = hub.NextWith("location/event/job/update", "code", "ORD-RUNNING", 10s);
  ASSERT_EQ(TextOf(ended.value, "status"), "EXTRACTING") << ended.value;
  const json stored = storedFile("jobs.json")[runningId];
  EXPECT_EQ(TextOf(stored, "status"), "EXTRACTING") << stored.dump();
  EXPECT_EQ(TextOf(stored, "endTime"), TextOf(ended.value, "endTime")) << stored.dump();
  EXPECT_GT(timeOf(stored, "endTime"), timeOf(stored, "startTime")) << stored.dump();

  disk_.Free();
  ASSERT_TRUE(scanner_.Type("ORD-ROOM\r\n"));
  const ws::Message recording = hub.NextWith("location/event/job/update", "code", "ORD-ROOM", 30s);
  ASSERT_EQ(TextOf(recording.value, "status"), "RECORDING") << recording.value << service_.logFileText();
  EXPECT_EQ(cloud_.Requests(kRegistrations).size(), 2u);

  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  ASSERT_TRUE(service_.Start()) << service_.console();
  EXPECT_FALSE(jobWithCode("ORD-ROOM").is_null()) << service_.logFileText();
  EXPECT_EQ(TextOf(jobWithCode("ORD-RUNNING"), "endTime"), TextOf(ended.value, "endTime"));
  EXPECT_TRUE(jobWithCode("ORD-FULL").is_null());
  EXPECT_NE(service_.logFileText().find("[orchestrator] The order's jobs cannot be stored"), std::string::npos);
}

// How long the pictures of a clip last, counted (the camera sends 15 a
// second); -1 when ffprobe cannot read it.
double clipPictureSeconds(const std::string& path) {
  auto probed = platform::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "default=noprint_wrappers=1:nokey=1", path},
                              20s);
  if (!probed || !probed->status.ok()) return -1;
  return std::atof(probed->out.c_str()) / 15;
}

// Whether a line of the log holds every one of the parts (a message and
// some of its fields, which the line orders by name).
bool logHasLine(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto holds = [&](const std::string& part) { return line.find(part) != std::string::npos; };
    if (std::all_of(parts.begin(), parts.end(), holds)) return true;
  }
  return false;
}

// Whether the station is active, as the station list says; none when the
// list does not show it.
std::optional<bool> stationActive(const std::string& stationId) {
  const json stations = call("GET", "/api/location/list")["data"];
  if (!stations.is_array()) return std::nullopt;
  for (const json& station : stations) {
    if (TextOf(station, "id") == stationId && station["isActive"].is_boolean()) return station["isActive"].get<bool>();
  }
  return std::nullopt;
}

// Whether the capture history of the camera holds a segment with data
// written after the time.
bool segmentWrittenAfter(const fs::path& history, fs::file_time_type after) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(history, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fileError;
    if (it->is_regular_file(fileError) && it->file_size(fileError) > 0 && it->last_write_time(fileError) > after) {
      return true;
    }
  }
  return false;
}

// The station's camera goes away; once its capture waits for the last of its
// quick retries, an order is scanned, whose renewal of the camera's modes
// replaces the ended capture and cannot start another (the stream cannot be
// probed); then the camera comes back. The station is not left active with
// nothing filming it: either the capture picks the camera up and writes
// again, or the camera is given up and the station taken down, with the
// reason told to the clients.
TEST_F(ScanRoad, ACameraLostAsAnOrderIsScannedFilmsAgainOnceBackOrTakesTheStationDown) {
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  const json activated = activate();
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  ASSERT_TRUE(scannerOpen());
  const fs::path history = service_.dataDir() / "history" / cameraId_;
  ASSERT_TRUE(testsupport::Eventually([&] { return segmentWrittenAfter(history, fs::file_time_type::min()); }, 30s))
      << service_.logFileText();

  fakes::RtspSource::Options sameAddress = cameraOptions_;
  sameAddress.port = camera_->port();
  camera_->Kill();
  const std::vector<std::string> lastRetry = {"[recording] FFmpeg process exited unexpectedly, attempting restart...",
                                              "cameraID=" + cameraId_, "retry=3"};
  ASSERT_TRUE(testsupport::Eventually([&] { return logHasLine(service_.logFileText(), lastRetry); }, 60s, 20ms))
      << service_.logFileText();
  ASSERT_TRUE(scanner_.Type("ORD-LOST\r\n"));
  const std::vector<std::string> handled = {"[orchestrator] Orchestration completed successfully", "code=ORD-LOST"};
  ASSERT_TRUE(testsupport::Eventually([&] { return logHasLine(service_.logFileText(), handled); }, 30s))
      << service_.logFileText();

  camera_ = std::make_unique<fakes::RtspSource>(sameAddress);
  ASSERT_TRUE(camera_->ok()) << camera_->error();
  const fs::file_time_type back = fs::file_time_type::clock::now();
  bool active = true;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        active = stationActive(stationId_).value_or(true);
        return !active || segmentWrittenAfter(history, back);
      },
      90s, 250ms))
      << "the station is active and nothing films it\n" << service_.logFileText();

  if (active) {
    const json captures = call("GET", "/api/camera/list-active")["data"];
    ASSERT_EQ(captures.size(), 1u) << captures.dump();
    EXPECT_EQ(TextOf(captures[0], "cameraId"), cameraId_);
    return;
  }
  ws::Message down;
  do {
    down = hub.NextOfType("location/status", 10s);
  } while (down.type == "location/status" && down.value.value("isActive", true));
  ASSERT_EQ(down.type, "location/status") << service_.logFileText();
  const std::string reason = TextOf(down.value, "reason");
  EXPECT_TRUE(reason == "ffmpeg_exit" || reason == "retry_start_failed") << down.value;
  EXPECT_TRUE(logHasLine(service_.logFileText(),
                         {"[watchdog] Location forced to inactive due to camera failure", "locID=" + stationId_}));
}

// A camera that answers its clients four seconds late, sending pictures that
// fill FFmpeg's write buffer within a second or two.
class LateCameraRoad : public ScanRoad {
 public:
  LateCameraRoad() {
    cameraOptions_.playDelaySeconds = 4;
    cameraOptions_.pattern = "snow";
    cameraOptions_.bitrate = 1500;
  }
};

// An order scanned at once after the activation waits until the capture has
// written its first video, and its clip holds the order, instead of a moment
// before the first picture.
TEST_F(LateCameraRoad, AnOrderScannedBeforeAJustStartedCameraSendsVideoWaitsForItAndItsClipHoldsTheOrder) {
  activateAndScan("ORD-LATE");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(3s);

  const json job = stopAndWaitForTheEnd("ORD-LATE");
  ASSERT_EQ(job["status"], "SUCCESS") << job.dump() << service_.logFileText();
  const double recorded = std::chrono::duration<double>(timeOf(job, "endTime") - timeOf(job, "startTime")).count();
  EXPECT_GT(clipPictureSeconds(TextOf(job, "filePath")), std::max(1.0, recorded / 2)) << job.dump();
}

// A camera that freezes for twenty seconds of an order of about twenty-five
// (its connection open, as a camera's is when its picture stops): the job
// says that the camera sent no video for most of the order, instead of a
// clip of a moment or a cut that finds nothing.
TEST_F(ScanRoad, AnOrderDuringWhichTheCameraFrozeEndsWithTheReason) {
  ASSERT_EQ(TextOf(call("POST", "/api/config/settings", {{"language", "en"}}), "code"), "SUCCESS");
  activateAndScan("ORD-FROZEN");
  if (HasFatalFailure()) return;

  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(camera_->Stall());
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(camera_->Resume());
  std::this_thread::sleep_for(2s);

  const json job = stopAndWaitForTheEnd("ORD-FROZEN");
  ASSERT_EQ(job["status"], "ERROR") << job.dump() << service_.logFileText();
  EXPECT_TRUE(TextOf(job, "error").starts_with("The camera sent no video for most of this order"))
      << job.dump() << service_.logFileText();
  EXPECT_FALSE(fs::exists(TextOf(job, "filePath"))) << job.dump();
}

// The storage folder on a disk of its own, put in place once the station is
// active (the activation itself asks for 1 GiB free) and then filled; the
// data folder and the capture history stay on the machine's disk.
class ScanRoadOnAFullStorageDisk : public ScanRoad {
 protected:
  // Mounts the small disk on the storage folder and fills it; false when no
  // disk can be mounted here.
  bool fillStorageDisk() {
    const std::string folder = TextOf(call("GET", "/api/config/get")["data"], "storagePath");
    disk_.emplace(folder.empty() ? temp_ / "no-storage-folder" : fs::path(folder), 16 * 1024 * 1024);
    EXPECT_NE(folder, "");
    if (!disk_->ok()) return false;
    disk_->Fill();
    return true;
  }

  std::optional<testsupport::SmallDisk> disk_;
};

// With no room left for clips, the next scan is refused before the cloud is
// asked, with the notice of a full disk, and the order that was recording
// ends at once; its cut, which has nowhere to write, says that the storage
// disk is full and where, instead of how FFmpeg exited.
TEST_F(ScanRoadOnAFullStorageDisk, TheNextScanIsRefusedAndTheClipThatCannotBeWrittenSaysTheDiskIsFull) {
  ASSERT_EQ(TextOf(call("POST", "/api/config/settings", {{"language", "en"}}), "code"), "SUCCESS");
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  activateAndScan("ORD-ROOM");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);
  if (!fillStorageDisk()) GTEST_SKIP() << disk_->why();

  ASSERT_TRUE(scanner_.Type("ORD-NOROOM\r\n"));
  const ws::Message refused = hub.NextWith("orchestrator/error", "code", "ORD-NOROOM", 30s);
  ASSERT_EQ(refused.type, "orchestrator/error") << service_.logFileText();
  EXPECT_EQ(TextOf(refused.value, "locationId"), stationId_);
  const std::string error = TextOf(refused.value, "error");
  // "not enough space" is what the page words as a full disk.
  EXPECT_TRUE(error.starts_with("the order ORD-NOROOM was not recorded: not enough space")) << error;
  EXPECT_EQ(error.find(service_.root().string()), std::string::npos) << error;
  EXPECT_EQ(hub.NextWith("location/event/job/update", "code", "ORD-NOROOM", 0ms).type, "<nothing>");
  EXPECT_TRUE(jobWithCode("ORD-NOROOM").is_null());
  EXPECT_EQ(cloud_.Requests(kRegistrations).size(), 1u);

  const json job = waitForTheEnd("ORD-ROOM");
  EXPECT_EQ(job["status"], "ERROR") << job.dump();
  EXPECT_EQ(TextOf(job, "error"), "Video processing error: No space left on device on the storage disk (" +
                                      fs::path(TextOf(job, "filePath")).parent_path().string() + ")")
      << job.dump();
}

// The data disk fills up while an order records (the capture history and
// the clips lie on other disks): the next scan is refused with the notice
// of a full disk, and the order that was recording still ends as its clip
// in the storage folder while the data disk stays full, since its cut
// needs no room there.
TEST_F(ScanRoadOnAFullDisk, AnOrderEndedOnAFullDataDiskIsCutIntoItsClip) {
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  activateAndScan("ORD-BEFORE-FULL");
  if (HasFatalFailure()) return;
  // The order lasts a few seconds.
  std::this_thread::sleep_for(3s);

  disk_.Fill();
  ASSERT_TRUE(scanner_.Type("ORD-DISK-FULL\r\n"));
  const ws::Message refused = hub.NextWith("orchestrator/error", "code", "ORD-DISK-FULL", 30s);
  ASSERT_EQ(refused.type, "orchestrator/error") << service_.logFileText();

  const json job = waitForTheEnd("ORD-BEFORE-FULL");
  EXPECT_EQ(job["status"], "SUCCESS") << job.dump() << service_.logFileText();
  const std::string clip = TextOf(job, "filePath");
  const std::string storage = TextOf(call("GET", "/api/config/get")["data"], "storagePath");
  EXPECT_TRUE(clip.starts_with(storage + "/")) << clip;
  EXPECT_GT(testsupport::ProbeSeconds(clip), 1) << clip;
  EXPECT_TRUE(jobWithCode("ORD-DISK-FULL").is_null());
  disk_.Free();
}

// The station has a start sound, and the ffplay stand-in first on the
// program's PATH notes each sound instead of playing it; the program runs in
// the repository, over the sounds it ships.
class ScanRoadHeard : public ScanRoad {
 protected:
  void SetUp() override {
    const fs::path players = temp_ / "players";
    fakes::InstallStandIn("ffplay", players);
    service_.setEnv("PATH", players.string() + ":" + std::getenv("PATH"));
    service_.setEnv("FAKE_FFPLAY_LOG", playerLog().string());
    service_.setWorkDir(KIVANDOR_REPOSITORY_DIR);
    startSound_ = "loc_start_1";
    ScanRoad::SetUp();
  }

  fs::path playerLog() const { return temp_ / "ffplay.log"; }
  // How often the sound has been played so far.
  size_t heard(const std::string& sound) const {
    std::error_code ec;
    const std::string log = fs::exists(playerLog(), ec) ? testsupport::ReadFile(playerLog()) : "";
    const std::string file = "/" + sound + ".wav\n";
    size_t count = 0;
    for (size_t at = log.find(file); at != std::string::npos; at = log.find(file, at + 1)) ++count;
    return count;
  }
};

// A storage folder that no clip could be made in (a link to a disk whose
// mount point is gone, a link to itself, a file) refuses the scan the way a
// full storage disk does: before the cloud is asked, with the error sound
// and a notice naming the folder and why, and without the start sound. The
// activation, which reads the free space of that folder's disk, logs that
// it could not. Once the folder is out of the way the next scan records: a
// missing folder is made with the clip.
TEST_F(ScanRoadHeard, AScanIsRefusedWhileTheStorageFolderCannotBeUsed) {
  const fs::path folder = service_.root() / "home" / "KIVANDOR_VIDEOS";
  const std::string gone = (service_.root() / "unmounted" / "videos").string();
  struct Case {
    std::string code;
    std::function<void()> make;  // puts it in the folder's place
    std::string reason;
  };
  const Case cases[] = {
      {"ORD-GONE", [&] { fs::create_symlink(gone, folder); }, "it is a link to " + gone + ", which does not exist"},
      {"ORD-LOOP", [&] { fs::create_symlink(folder, folder); }, "it is a link that leads round in a loop"},
      {"ORD-FILE", [&] { testsupport::WriteFile(folder, "not a folder"); }, "it is not a folder"},
  };
  testsupport::HubClient hub(testsupport::ServiceProcess::kPort, false);
  fs::create_directories(folder.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove(folder);
    c.make();
    if (&c == &cases[0]) {
      const json activated = activate();
      ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
      const std::string log = service_.logFileText();
      EXPECT_NE(log.find("[api] The free space of the storage disk is unknown"), std::string::npos) << log;
      EXPECT_NE(log.find("is a link to " + gone + ", which does not exist"), std::string::npos) << log;
      ASSERT_TRUE(scannerOpen());
    }
    ASSERT_TRUE(scanner_.Type(c.code + "\r\n"));
    const ws::Message refused = hub.NextWith("orchestrator/error", "code", c.code, 30s);
    ASSERT_EQ(refused.type, "orchestrator/error") << service_.logFileText();
    EXPECT_EQ(TextOf(refused.value, "locationId"), stationId_);
    EXPECT_EQ(TextOf(refused.value, "error"), "the order " + c.code + " was not recorded: the storage folder " +
                                                  folder.string() + " cannot be used: " + c.reason);
    EXPECT_TRUE(jobWithCode(c.code).is_null());
  }
  EXPECT_EQ(cloud_.Requests(kRegistrations).size(), 0u);
  EXPECT_TRUE(testsupport::Eventually([&] { return heard("system_error") == 3 * std::size(cases); }, 30s))
      << testsupport::ReadFile(playerLog());
  EXPECT_EQ(heard("loc_start_1"), 0u);

  fs::remove(folder);
  ASSERT_TRUE(scanner_.Type("ORD-MADE\r\n"));
  const ws::Message recording = hub.NextWith("location/event/job/update", "code", "ORD-MADE", 30s);
  ASSERT_EQ(TextOf(recording.value, "status"), "RECORDING") << recording.value << service_.logFileText();
  EXPECT_TRUE(testsupport::Eventually([&] { return heard("loc_start_1") == 1; }, 10s))
      << testsupport::ReadFile(playerLog());
}

}  // namespace
