// What the real binary refuses to any local program, and what stays as it
// was after each refusal: files outside the storage folder (no hash, no size,
// no re-encode), programs named as the FFmpeg build, requests of pages on
// another port, folders of the service itself as the storage folder, camera
// addresses that carry options, and requests too large or empty to act on.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/stand_ins.h"
#include "net/url.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kJSON = "Content-Type: application/json";

class LoopbackRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path standIns = service_.root() / "stand-ins";
    fakes::InstallStandIn("zenity", standIns);
    service_.setEnv("PATH", standIns.string() + ":/usr/bin:/bin");
    service_.setEnv("DISPLAY", ":99");
    service_.setEnv("FAKE_ZENITY_ANSWER_FILE", answerFile().string());
    testsupport::WriteFile(answerFile(), "cancel");
    ASSERT_TRUE(service_.Start()) << service_.console();
  }
  void TearDown() override {
    if (service_.running()) service_.Stop(SIGKILL);
  }

  fs::path answerFile() const { return service_.root() / "zenity-answer"; }
  fs::path home() const { return service_.root() / "home"; }
  fs::path storage() const { return home() / "KIVANDOR_VIDEOS"; }
  testsupport::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::vector<std::string>& headers = {kJSON}) {
    return testsupport::Request(ServiceProcess::kPort, method, target, headers, body, 60s);
  }
  json data(const std::string& method, const std::string& target) {
    return json::parse(call(method, target).body, nullptr, false).value("data", json());
  }

  ServiceProcess service_;
};

std::string query(const fs::path& path) { return net::QueryEscape(path.string()); }

TEST_F(LoopbackRefusals, WhatAnyLocalProgramIsRefusedChangesNothing) {
  const fs::path outsideClip = service_.root() / "outside" / "clip.mp4";
  testsupport::WriteFile(outsideClip, "a file of someone else");
  const fs::path storedClip = storage() / "2024" / "05" / "31" / "proof.mp4";
  testsupport::WriteFile(storedClip, "a proof video");
  const fs::path database = service_.dataDir() / "kivandor.db";
  ASSERT_TRUE(fs::exists(database));
  const fs::path tools = service_.root() / "local" / "KivandorLibs";
  const fs::path logs = service_.root() / "local" / "Kivandor" / "Logs";
  ASSERT_EQ(call("POST", "/api/camera/save", R"({"id":"cam_ok","name":"ok","type":"rtsp","mainstream":"rtsp://10.0.0.9/main"})").status, 200);

  const auto chooseFolder = [this](const fs::path& folder) {
    return [this, folder] {
      // A dialog within a second of the last one is not shown.
      std::this_thread::sleep_for(1100ms);
      testsupport::WriteFile(answerFile(), "choose:" + folder.string());
    };
  };
  const std::string bothStreams = "one address, without blanks, control characters or a '#' fragment";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hash of the database", {}, "GET", "/api/video/compress?path=" + query(database), "", {}, 403,
       "file is outside the storage folder"},
      {"re-encode of an outside file", {}, "GET", "/api/video/compress?compress=true&path=" + query(outsideClip), "",
       {}, 403, "file is outside the storage folder"},
      {"whether an outside file exists", {}, "GET", "/api/video/compress?path=" + query(outsideClip) + ".missing", "",
       {}, 403, "file is outside the storage folder"},
      {"a program as the FFmpeg build", {}, "POST", "/api/config/settings",
       R"({"isManualHW":true,"ffmpegBinary":"/bin/sh"})", {kJSON}, 400,
       R"(unsupported ffmpegBinary "/bin/sh" (available: ffmpeg, ffmpeg_legacy))"},
      {"a path out of the tools folder", {}, "POST", "/api/config/settings",
       R"({"isManualHW":true,"ffmpegBinary":"../../../bin/sh"})", {kJSON}, 400,
       R"(unsupported ffmpegBinary "../../../bin/sh" (available: ffmpeg, ffmpeg_legacy))"},
      {"a page on another port", {}, "GET", "/api/video/delete?filePath=" + query(storedClip), "",
       {"Sec-Fetch-Site: same-site"}, 403, ""},
      {"the root folder", chooseFolder("/"), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be the root folder"},
      {"the home folder", chooseFolder(home()), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be the home folder itself"},
      {"the data folder", chooseFolder(service_.dataDir()), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be, hold or lie inside the data folder (" + service_.dataDir().string() + ")"},
      {"the credentials", chooseFolder(service_.dataDir() / "credentials"), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be, hold or lie inside the data folder (" + service_.dataDir().string() + ")"},
      {"a folder holding the logs", chooseFolder(logs.parent_path()), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be, hold or lie inside the log folder (" + logs.string() + ")"},
      {"inside the tools", chooseFolder(tools / "videos"), "GET", "/api/config/set-path", "", {}, 400,
       "the storage folder cannot be, hold or lie inside the tools folder (" + tools.string() + ")"},
      {"a line break in an address", {}, "POST", "/api/camera/save",
       R"({"name":"a","type":"rtsp","mainstream":"rtsp://h/x\nexec:/bin/sh"})", {kJSON}, 400,
       "field 'mainstream' must be " + bothStreams},
      {"a fragment in an address", {}, "POST", "/api/camera/save",
       R"({"name":"a","type":"rtsp","mainstream":"rtsp://h/x#exec:/bin/sh"})", {kJSON}, 400,
       "field 'mainstream' must be " + bothStreams},
      {"options after an address", {}, "POST", "/api/camera/save",
       R"({"name":"a","type":"rtsp","mainstream":"rtsp://h/x -f lavfi -i testsrc"})", {kJSON}, 400,
       "field 'mainstream' must be " + bothStreams},
      {"an edit to such an address", {}, "POST", "/api/camera/save",
       R"({"id":"cam_ok","substream":"rtsp://10.0.0.9/sub#exec:/bin/sh"})", {kJSON}, 400,
       "field 'substream' must be " + bothStreams},
      {"an option as a webcam", {}, "POST", "/api/camera/save",
       R"({"name":"w","type":"webcam","mainstream":"-f lavfi -i testsrc"})", {kJSON}, 400,
       "field 'mainstream' must be a webcam device as the device list names it"},
      {"another protocol as a webcam", {}, "POST", "/api/camera/save",
       R"({"name":"w","type":"webcam","mainstream":"video=file:/etc/passwd"})", {kJSON}, 400,
       "field 'mainstream' must be a webcam device as the device list names it"},
      {"an empty item-count update", {}, "POST", "/api/location/item-check/manual-update", "null", {kJSON}, 400,
       "locationId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const auto reply = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403 && c.message.empty()) {
      EXPECT_EQ(reply.body, "origin is not allowed\n");
    } else {
      EXPECT_EQ(json::parse(reply.body, nullptr, false).value("message", json()), c.message) << reply.body;
    }
  }

  // Nothing of it took effect.
  EXPECT_EQ(testsupport::ReadFile(outsideClip), "a file of someone else");
  EXPECT_FALSE(fs::exists(outsideClip.string() + ".raw.mp4"));
  EXPECT_EQ(data("GET", "/api/video/compress"), json());
  EXPECT_TRUE(fs::exists(storedClip));
  const json settings = data("GET", "/api/config/settings");
  EXPECT_EQ(settings["isManualHW"], false);
  EXPECT_NE(settings["ffmpegBinary"], "/bin/sh");
  EXPECT_EQ(data("GET", "/api/config/get")["storagePath"], storage().string());
  const json cameras = data("GET", "/api/camera/list");
  ASSERT_EQ(cameras.size(), 1u) << cameras.dump();
  EXPECT_EQ(cameras[0]["id"], "cam_ok");
  EXPECT_EQ(cameras[0].value("substream", ""), "") << cameras.dump();
}

TEST_F(LoopbackRefusals, BulkSavesAreBoundedAndTakeOnlyPlainAddresses) {
  json items = json::array();
  for (int i = 0; i < 10'000; ++i) items.push_back({{"name", "cam " + std::to_string(i)}, {"rtsp", "rtsp://10.1.0.1/" + std::to_string(i)}});
  const auto start = std::chrono::steady_clock::now();
  const auto tooMany = call("POST", "/api/camera/bulk-save", json{{"items", items}}.dump());
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(json::parse(tooMany.body)["message"], "too many items: 10000 (at most 50 per request)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const auto refused = call("POST", "/api/camera/bulk-save",
                            R"({"items":[{"name":"a","rtsp":"rtsp://h/x#exec:/bin/sh"},)"
                            R"({"name":"b","rtsp":"rtsp://h/x\nexec:/bin/sh"},{"name":"c","rtsp":"rtsp://h/x -f lavfi"}]})");
  ASSERT_EQ(refused.status, 200);
  const json results = json::parse(refused.body);
  for (const auto& result : results["data"]) {
    EXPECT_EQ(result["status"], "error") << result.dump();
    EXPECT_EQ(result["message"], "Invalid RTSP URL format") << result.dump();
  }
  EXPECT_EQ(data("GET", "/api/camera/list"), json::array());
}

}  // namespace
