// The interface as the real program serves it: the files and headers of
// /ui/, and scenarios in headless Chromium (web/test/real/ui-checks.mjs)
// against the program with the cloud stand-in, an RTSP camera and a
// stand-in streaming server behind the program's proxy.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_process.h"
#include "fakes/pty_scanner.h"
#include "fakes/rtsp_source.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/lib_check.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

const std::filesystem::path kWebDir = std::filesystem::path(KIVANDOR_WEB_DIR);
constexpr const char* kDeviceId = "device-ui-1";

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  const auto reply = testsupport::Request(ServiceProcess::kPort, method, target, {}, body.is_null() ? "" : body.dump(), 60s);
  return json::parse(reply.body, nullptr, false);
}

// The program is signed in to the cloud stand-in (again, after a restart).
bool signedIn() {
  return testsupport::Eventually(
      [] {
        const json status = call("GET", "/api/auth/status");
        return status.is_object() && status["data"].is_object() && status["data"].value("status", "") == "authenticated";
      },
      15s);
}

// What a scenario may ask the test to do midway (stop the program, type on
// a scanner...), by name; the argument is the rest of the asking line.
using ScenarioActions = std::map<std::string, std::function<bool(const std::string& argument)>>;

// The stand-in streaming server (web/test/real/streaming-server.mjs) on the
// real server's port, ended with the test.
class StreamingStandIn {
 public:
  StreamingStandIn() {
    platform::ProcessOptions options;
    options.argv = {"node", (kWebDir / "test/real/streaming-server.mjs").string(), "--port", "1986"};
    auto started = platform::Process::Start(options);
    if (started) process_ = std::move(*started);
    ready_ = process_ && testsupport::Eventually([] { return testsupport::PortOpen(1986); }, 15s);
  }
  ~StreamingStandIn() {
    if (process_) {
      process_->Kill();
      process_->Wait();
    }
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<platform::Process> process_;
  bool ready_ = false;
};

class WebUi : public ::testing::Test {
 protected:
  // Starts the program, paired with the cloud stand-in; with tools, the tools
  // check finds everything in place (the streaming server's program is a
  // sleeper: the stand-in serves its port).
  void Start(bool withTools = true) {
    ASSERT_TRUE(streaming_.ready());
    const std::filesystem::path libs = temp_ / "libs";
    std::filesystem::create_directories(libs);
    if (withTools) {
      std::ofstream(libs / "go2rtc") << "#!/bin/sh\nexec sleep 3600\n";
      ::chmod((libs / "go2rtc").c_str(), 0755);
      std::ofstream(libs / "versions.json") << json{{"go2rtc", tools::kGo2rtcVersion}}.dump();
    }
    for (const auto& [name, value] : cloud_.Environment()) service_.setEnv(name, value);
    service_.setEnv("KIVANDOR_LIBS_DIR", libs.string());
    service_.setEnv("KIVANDOR_GO2RTC_ARCHIVE_URL", "http://127.0.0.1:9/go2rtc.tar.gz");
    service_.setEnv("KIVANDOR_FFMPEG_ARCHIVE_URL", "http://127.0.0.1:9/ffmpeg.zip");
    const std::string refresh =
        cloud_.Control("POST", std::string("/_fake/oauth/seed?deviceId=") + kDeviceId)["refreshToken"];
    ASSERT_TRUE(db::InitAt(service_.dataDir()));
    ASSERT_TRUE(db::SetSettingText("kivandor_device_id", kDeviceId));
    db::Close();
    ASSERT_TRUE(platform::WriteCredential((service_.dataDir() / "credentials").string(),
                                          std::string("Kivandor Recorder:") + kDeviceId, {kDeviceId, refresh}));
    ASSERT_TRUE(service_.Start()) << service_.console();
    ASSERT_TRUE(signedIn()) << service_.logFileText();
  }

  // A saved RTSP camera and a station using it; the station's identifier.
  std::string SaveStation(const std::string& name) {
    const json camera = call("POST", "/api/camera/save",
                             {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera_.url("/main")},
                              {"substream", camera_.url("/sub")}});
    EXPECT_EQ(camera.value("code", ""), "SUCCESS") << camera.dump();
    cameraId_ = camera["data"].value("id", "");
    const json station = call("POST", "/api/location/save", {{"name", name}, {"cameraIds", {cameraId_}}});
    EXPECT_EQ(station.value("code", ""), "SUCCESS") << station.dump();
    return station["data"].value("id", "");
  }

  // Runs one scenario of ui-checks.mjs; its output explains a failure.
  void Scenario(const std::string& name, const json& world = json::object()) {
    platform::ProcessOptions options;
    options.env = {{"KIVANDOR_UI_WORLD", world.dump()}};
    options.stdoutMode = platform::StreamMode::Pipe;
    options.stderrMode = platform::StreamMode::Pipe;
    auto run = platform::Run({"node", (kWebDir / "test/real/ui-checks.mjs").string(), name}, 180s, options);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->status.ok()) << name << ": " << run->status.describe() << "\n"
                                  << run->out << run->err << "\n--- program log ---\n"
                                  << service_.logFileText();
  }

  // Runs one scenario of ui-checks.mjs that asks this test to act midway: it
  // writes "ask <action> [<argument>]" on a line of its own and waits for
  // "done" (or "failed") on its standard input.
  void ScenarioAsking(const std::string& name, const json& world, const ScenarioActions& actions) {
    platform::ProcessOptions options;
    options.argv = {"node", (kWebDir / "test/real/ui-checks.mjs").string(), name};
    options.env = {{"KIVANDOR_UI_WORLD", world.dump()}};
    options.stdinMode = platform::StreamMode::Pipe;
    options.stdoutMode = platform::StreamMode::Pipe;
    options.stderrMode = platform::StreamMode::Pipe;
    auto started = platform::Process::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    platform::Process& scenario = **started;
    std::string out;
    std::string err;
    size_t answered = 0;  // the part of out whose asks were answered
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
      if (std::chrono::steady_clock::now() > deadline) {
        scenario.Kill();
        ADD_FAILURE() << name << ": no end within 300 s";
        break;
      }
      pollfd streams[2] = {{outOpen ? scenario.stdoutFd() : -1, POLLIN, 0},
                           {errOpen ? scenario.stderrFd() : -1, POLLIN, 0}};
      (void)::poll(streams, 2, 1000);
      char buffer[4096];
      if (streams[1].revents != 0) {
        const auto read = scenario.ReadStderr(buffer, sizeof buffer);
        if (read && *read > 0) err.append(buffer, *read);
        else errOpen = false;
      }
      if (streams[0].revents == 0) continue;
      const auto read = scenario.ReadStdout(buffer, sizeof buffer);
      if (!read || *read == 0) {
        outOpen = false;
        continue;
      }
      out.append(buffer, *read);
      for (size_t end = out.find('\n', answered); end != std::string::npos; end = out.find('\n', answered)) {
        const std::string line = out.substr(answered, end - answered);
        answered = end + 1;
        if (!line.starts_with("ask ")) continue;
        const std::string request = line.substr(4);
        const std::string action = request.substr(0, request.find(' '));
        const std::string argument = action.size() < request.size() ? request.substr(action.size() + 1) : "";
        const auto found = actions.find(action);
        const bool done = found != actions.end() && found->second(argument);
        (void)scenario.WriteStdin(done ? "done\n" : "failed\n");
      }
    }
    const platform::ExitStatus status = scenario.Wait();
    EXPECT_TRUE(status.ok()) << name << ": " << status.describe() << "\n"
                             << out << err << "\n--- program log ---\n"
                             << service_.logFileText();
  }

  // Started, with a saved station activated through the API; its identifier
  // (empty when the activation failed).
  std::string StartWithActiveStation(const std::string& name) {
    Start();
    const std::string stationId = SaveStation(name);
    const json activated = call("POST", "/api/location/active", {{"id", stationId}, {"locationId", stationId}});
    EXPECT_EQ(activated.value("code", ""), "SUCCESS") << activated.dump();
    return activated.value("code", "") == "SUCCESS" ? stationId : "";
  }

  bool restart() { return service_.Stop(SIGTERM) == 0 && service_.Start() && signedIn(); }

  // An active station with a scanner records a scanned order; the program
  // is then ended by the signal and started again (scenario
  // "restart-recording").
  void RestartUnderARecording(int signal) {
    ASSERT_TRUE(camera_.ok()) << camera_.error();
    fakes::PtyScanner scanner(temp_ / "ports" / "scanner");
    ASSERT_TRUE(scanner.ok());
    service_.setEnv("KIVANDOR_SERIAL_PORTS", scanner.port());
    Start();
    const std::string stationId = SaveStation("Bàn GHI");
    const json saved = call("POST", "/api/location/save", {{"id", stationId}, {"barcodeDeviceId", scanner.port()}});
    ASSERT_EQ(saved.value("code", ""), "SUCCESS") << saved.dump();
    const json activated = call("POST", "/api/location/active", {{"id", stationId}, {"locationId", stationId}});
    ASSERT_EQ(activated.value("code", ""), "SUCCESS") << activated.dump();
    const int ended = signal == SIGTERM ? 0 : 128 + signal;
    const ScenarioActions actions = {
        {"type", [&](const std::string& code) { return scanner.Type(code + "\r\n"); }},
        {"restart", [&](const std::string&) { return service_.Stop(signal) == ended && service_.Start() && signedIn(); }},
    };
    ScenarioAsking("restart-recording", {{"stationId", stationId}, {"port", scanner.port()}}, actions);
  }

  // Two finished jobs in the program's job file, read back at its start.
  void SeedJobs() {
    const base::Time now = base::Now();
    const auto job = [&](const std::string& proofId, const std::string& code, const std::string& status, int64_t unixNano) {
      return json{{"proofId", proofId},           {"locationId", "loc_1700000000"},
                  {"cameraId", "cam_1"},          {"code", code},
                  {"startTime", base::FormatRFC3339Nano(now - 40s)},
                  {"endTime", base::FormatRFC3339Nano(now - 10s)},
                  {"videoType", "packing"},       {"unixNano", unixNano},
                  {"maxMinutes", 30},             {"status", status},
                  {"progress", status == "SUCCESS" ? 100 : 0},
                  {"isCloud", false},             {"isTransferLocalToCloud", false},
                  {"xxHashAt", "0001-01-01T00:00:00Z"}};
    };
    json done = job("proof-done", "ABC123", "SUCCESS", 1);
    done["fileSize"] = 1536;
    done["duration"] = 30;
    json failed = job("proof-failed", "XYZ789", "ERROR", 2);
    failed["error"] = "disk full";
    std::filesystem::create_directories(service_.dataDir());
    std::ofstream(service_.dataDir() / "jobs.json") << json{{"proof-done", done}, {"proof-failed", failed}}.dump(2);
  }

  testsupport::TempDir temp_;
  fakes::CloudProcess cloud_{(temp_ / "tls").string()};
  testsupport::ScopedEnv trustCloud_{"KIVANDOR_CA_FILE", cloud_.caFile()};
  fakes::RtspSource camera_;
  StreamingStandIn streaming_;
  ServiceProcess service_;
  std::string cameraId_;
};

TEST_F(WebUi, ServesThePageItsBundlesAndTheRedirect) {
  Start();
  const auto index = testsupport::Request(ServiceProcess::kPort, "GET", "/ui/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("Content-Security-Policy"), "frame-ancestors 'self' https://app.kivandor.com");
  EXPECT_EQ(index.header("Cache-Control"), "");
  const size_t at = index.body.find("/ui/assets/index-");
  ASSERT_NE(at, std::string::npos) << index.body;
  const std::string script = index.body.substr(at, index.body.find('"', at) - at);
  const auto bundle = testsupport::Request(ServiceProcess::kPort, "GET", script);
  EXPECT_EQ(bundle.status, 200) << script;
  EXPECT_EQ(bundle.header("Content-Type"), "text/javascript; charset=utf-8");

  const struct {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/ui", 308, "/ui/"},
      {"/ui?embedded=1", 308, "/ui/?embedded=1"},
      {"/ui/unknown-page", 404, ""},
      {"/ui/assets/missing.js", 404, ""},
  };
  for (const auto& c : cases) {
    const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.header("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(reply.body.find("id=\"root\""), std::string::npos) << c.target;
    }
  }
}

TEST_F(WebUi, AnUnknownStoredLanguageStartsInVietnameseAndIsStoredAsVi) {
  Start();
  Scenario("language");
}

TEST_F(WebUi, ToolsThatCannotBeInstalledKeepThePageOnTheToolsDialog) {
  Start(false);
  Scenario("tools-gate");
}

TEST_F(WebUi, AnEmptyBoardOffersDraftsNumberedUpToTen) {
  Start();
  Scenario("drafts");
}

TEST_F(WebUi, AStationNamedLikeMarkupIsShownAsText) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  Start();
  // Longer than a name typed into the card may be; the API takes it.
  const std::string name = "<img src=x onerror=\"window.__hit=1\">";
  ASSERT_FALSE(SaveStation(name).empty());
  Scenario("hostile-name", {{"stationName", name}});
}

TEST_F(WebUi, AStationActivatedOnItsCardShowsRecAndStopsFromIt) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  Start();
  const std::string stationId = SaveStation("Bàn REC");
  Scenario("recording", {{"stationId", stationId}, {"cameraId", cameraId_}});
}

TEST_F(WebUi, ALiveViewWithoutAnswerGivesUpAfterFortySeconds) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  Start();
  SaveStation("Bàn LIVE");
  Scenario("live-deadline", {{"cameraId", cameraId_}});
}

TEST_F(WebUi, StoredJobsShowTheirLabelsSizesCodesAndErrorsInBothLanguages) {
  SeedJobs();
  Start();
  Scenario("jobs", {{"doneProof", "proof-done"}, {"failedProof", "proof-failed"}});
}

TEST_F(WebUi, ACameraDeletedInUseFromThePickerReturnsItsStationAsADraft) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  Start();
  const std::string stationId = SaveStation("Bàn XÓA");
  ASSERT_FALSE(stationId.empty());
  Scenario("camera-delete", {{"stationId", stationId}, {"cameraId", cameraId_}, {"stationName", "Bàn XÓA"}});
}

// A restart leaves every station inactive: the page that showed the station
// active reads the stations again once its hub is back, keeping its draft.
TEST_F(WebUi, AfterARestartUnderAnActiveStationThePageShowsItInactive) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  const std::string stationId = StartWithActiveStation("Bàn RESTART");
  ASSERT_FALSE(stationId.empty());
  ScenarioAsking("restart-inactive", {{"stationId", stationId}}, {{"restart", [&](const std::string&) { return restart(); }}});
}

// A code scanned while the station is inactive waits in the serial port;
// activating the station must not record it, while a code scanned after the
// activation records.
TEST_F(WebUi, ACodeScannedWhileTheStationWasInactiveIsNotRecordedOnceItIsActivated) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  fakes::PtyScanner scanner(temp_ / "ports" / "scanner");
  ASSERT_TRUE(scanner.ok());
  service_.setEnv("KIVANDOR_SERIAL_PORTS", scanner.port());
  Start();
  const std::string stationId = SaveStation("Bàn QUÉT");
  const json saved = call("POST", "/api/location/save", {{"id", stationId}, {"barcodeDeviceId", scanner.port()}});
  ASSERT_EQ(saved.value("code", ""), "SUCCESS") << saved.dump();
  const ScenarioActions actions = {
      {"type-unread",
       [&](const std::string& code) {
         const std::string line = code + "\r\n";
         return scanner.Type(line) &&
                testsupport::Eventually([&] { return scanner.Queued() >= static_cast<int>(line.size()); }, 5s);
       }},
      {"type", [&](const std::string& code) { return scanner.Type(code + "\r\n"); }},
  };
  ScenarioAsking("scanned-while-inactive", {{"stationId", stationId}, {"port", scanner.port()}}, actions);
}

// The program gone under a recording (killed: a stop would end the
// recording and tell the page first): the page says it cannot reach it and
// the REC timer stands; started again, the banner goes.
TEST_F(WebUi, WhileTheProgramIsDownThePageSaysSoAndItsRecTimerStands) {
  ASSERT_TRUE(camera_.ok()) << camera_.error();
  const std::string stationId = StartWithActiveStation("Bàn TẮT");
  ASSERT_FALSE(stationId.empty());
  const ScenarioActions actions = {
      {"stop", [&](const std::string&) { return service_.Stop(SIGKILL) == 128 + SIGKILL; }},
      {"start", [&](const std::string&) { return service_.Start() && signedIn(); }},
  };
  ScenarioAsking("program-down", {{"stationId", stationId}, {"cameraId", cameraId_}}, actions);
}

// Restarted under a recording of a scanned order: stopped, the program ends
// the recording and tells the page before it goes; killed, it tells nothing
// and the page still holds the job recording when its hub is back. Either
// way, from the reconnection on the page never shows the station recording
// nor offers to stop it, not even before it has read the jobs again, and the
// job goes on to be processed.
TEST_F(WebUi, AfterAStopUnderARecordingThePageNeverShowsItRecording) {
  RestartUnderARecording(SIGTERM);
}

TEST_F(WebUi, AfterACrashUnderARecordingThePageNeverShowsItRecording) {
  RestartUnderARecording(SIGKILL);
}

TEST_F(WebUi, ACameraCheckedWithADeadSubStreamIsNotFullyCompatibleAndIsSavedWithoutIt) {
  fakes::RtspSource::Options options;
  options.mainPath = "/stream1";  // its derived sub stream, "/stream2", is not served
  fakes::RtspSource deadSub(options);
  ASSERT_TRUE(deadSub.ok()) << deadSub.error();
  Start();
  Scenario("camera-check-dead-sub", {{"mainstream", deadSub.url("/stream1")}});
}

}  // namespace
