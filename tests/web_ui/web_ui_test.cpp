// The interface as the real program serves it: the files and headers of
// /ui/, and scenarios in headless Chromium (web/test/real/ui-checks.mjs)
// against the program with the cloud stand-in, an RTSP camera and a
// stand-in streaming server behind the program's proxy.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_process.h"
#include "fakes/rtsp_source.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "media/lib_check.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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
      std::ofstream(libs / "versions.json") << json{{"go2rtc", media::kGo2rtcVersion}}.dump();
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
    ASSERT_TRUE(testsupport::Eventually(
        [] {
          const json status = call("GET", "/api/auth/status");
          return status.is_object() && status["data"].is_object() && status["data"].value("status", "") == "authenticated";
        },
        15s))
        << service_.logFileText();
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

TEST_F(WebUi, ACameraCheckedWithADeadSubStreamIsNotFullyCompatibleAndIsSavedWithoutIt) {
  fakes::RtspSource::Options options;
  options.mainPath = "/stream1";  // its derived sub stream, "/stream2", is not served
  fakes::RtspSource deadSub(options);
  ASSERT_TRUE(deadSub.ok()) << deadSub.error();
  Start();
  Scenario("camera-check-dead-sub", {{"mainstream", deadSub.url("/stream1")}});
}

}  // namespace
