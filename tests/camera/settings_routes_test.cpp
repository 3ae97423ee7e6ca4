#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/route_seams.h"
#include "camera_world.h"
#include "capture/gpu_manager.h"
#include "db/settings.h"
#include "i18n/i18n.h"
#include "store/webcam_engine.h"
#include "support/temp_dir.h"
#include "webcam/engine.h"

namespace {

namespace fs = std::filesystem;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;
using cameratest::MakeStation;

// Key order does not matter when values are compared.
nlohmann::json unordered(const api::Json& value) { return nlohmann::json::parse(value.dump()); }

class SettingsRoutes : public CameraRoutesTest {
 protected:
  SettingsRoutes() {
    // The encoder choice is manual unless a test says otherwise, so that no
    // write starts a hardware probe in the background.
    EXPECT_TRUE(db::SetSettingText(models::kAppSettingsKey, R"({"isManualHW":true})"));
    models::Location second = MakeStation("loc_2", {"cam_2"});
    second.sortOrder = 1;
    models::Location third = MakeStation("loc_3", {"cam_2"}, true);
    third.sortOrder = 2;
    seed({MakeCamera("cam_1", "rtsp://127.0.0.1:1/1"), MakeCamera("cam_2", "rtsp://127.0.0.1:1/2")},
         {MakeStation("loc_1", {"cam_1"}, true), second, third});
    camera::RouteSeams seams = camera::currentRouteSeams();
    seams.ensureWebcamWorker = [this] { record("worker"); };
    seams.refreshStationCameras = [this](const std::string& id) { record("station " + id); };
    seams.refreshEventTimers = [this] { record("timers"); };
    camera::SetRouteSeams(seams);
  }

  void record(const std::string& effect) {
    // Side effects run with the store unlocked: taking it here must not block.
    store::Update([&](store::Config&) {
      std::lock_guard effectsLock(mu_);
      effects_.push_back(effect);
    });
  }
  std::vector<std::string> takeEffects() {
    std::lock_guard lock(mu_);
    return std::exchange(effects_, {});
  }
  api::Json storedSettings() {
    models::AppSettings settings;
    EXPECT_TRUE(db::GetSetting(models::kAppSettingsKey, settings));
    return api::ToJSON(settings);
  }

  std::mutex mu_;
  std::vector<std::string> effects_;
};

TEST_F(SettingsRoutes, WriteRules) {
  struct Case {
    std::string body;
    api::Json wantChanged;  // keys whose stored values change, with their new values
  };
  const Case cases[] = {
      {R"({"language":"en"})", {{"language", "en"}}},
      {R"({"enableItemChecking":true,"getOrderInfo":false})", {{"enableItemChecking", true}, {"getOrderInfo", true}}},
      {R"({"maxEventDuration":0})", {{"maxEventDuration", 30}}},
      {R"({"maxEventDuration":-5})", {{"maxEventDuration", 30}}},
      {R"({"maxEventDuration":45,"maxCameraUptime":5})", {{"maxEventDuration", 45}, {"maxCameraUptime", 5}}},
      {R"({"webcamEngine":" FFmpeg "})", {{"webcamEngine", "ffmpeg"}}},
      {R"({"webcamEngine":"dshow"})", {{"webcamEngine", "webview2"}}},
      {R"({"itemMatchFields":["sku"]})", {{"itemMatchFields", {"sku"}}}},
      {R"({"suggestedH264Encoder":"h264_nvenc","currentTab":"devices"})",
       {{"suggestedH264Encoder", "h264_nvenc"}, {"currentTab", "devices"}}},
      {R"({"ffmpegBinary":"ffmpeg_legacy"})", {{"ffmpegBinary", "ffmpeg_legacy"}}},
      {R"({"ffmpegBinary":"ffmpeg"})", {{"ffmpegBinary", "ffmpeg"}}},
      {R"({"ffmpegBinary":""})", {{"ffmpegBinary", ""}}},
      {"null", api::Json::object()},
  };
  for (const auto& c : cases) {
    // Every case starts from the same settings.
    const std::string reset = R"({"language":"vi","maxEventDuration":30,"maxCameraUptime":120,)"
                              R"("webcamEngine":"webview2","enableItemChecking":false,"getOrderInfo":false,)"
                              R"("itemMatchFields":["sku","barcode","serial"],"suggestedH264Encoder":"",)"
                              R"("currentTab":"","ffmpegBinary":"ffmpeg"})";
    ASSERT_EQ(post("/api/config/settings", reset).status, 200);
    api::Json want = storedSettings();
    for (const auto& [key, value] : c.wantChanged.items()) want[key] = value;

    auto reply = post("/api/config/settings", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":null,"message":null})" "\n");
    EXPECT_EQ(unordered(storedSettings()), unordered(want)) << c.body;
    EXPECT_EQ(unordered(api::ToJSON(snapshot().Settings)), unordered(want)) << c.body;
  }
  EXPECT_EQ(store::configuredWebcamEngine(), "webview2");
}

TEST_F(SettingsRoutes, RefusedWritesChangeNothing) {
  const api::Json before = storedSettings();
  struct Case {
    std::string body;
    std::string wantMessage;
  };
  const Case cases[] = {
      {R"({"language":"en","bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"language":"en","maxEventDuration":"10"})",
       "json: cannot unmarshal string into Go struct field AppSettings.maxEventDuration of type int"},
      {"", "EOF"},
      {R"({"language":"fr"})", R"(unsupported language "fr" (available: en, vi))"},
      {R"({"language":""})", R"(unsupported language "" (available: en, vi))"},
      {R"({"language":"../../etc"})", R"(unsupported language "../../etc" (available: en, vi))"},
      // The manual FFmpeg choice names a build, never a program or a path.
      {R"({"isManualHW":true,"ffmpegBinary":"/usr/bin/id"})",
       R"(unsupported ffmpegBinary "/usr/bin/id" (available: ffmpeg, ffmpeg_legacy))"},
      {R"({"ffmpegBinary":"../../bin/sh"})", R"(unsupported ffmpegBinary "../../bin/sh" (available: ffmpeg, ffmpeg_legacy))"},
      {R"({"ffmpegBinary":"ffprobe"})", R"(unsupported ffmpegBinary "ffprobe" (available: ffmpeg, ffmpeg_legacy))"},
      {R"({"ffmpegBinary":"ffmpeg.exe"})", R"(unsupported ffmpegBinary "ffmpeg.exe" (available: ffmpeg, ffmpeg_legacy))"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/config/settings", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.message(), c.wantMessage) << c.body;
  }
  EXPECT_EQ(storedSettings(), before);
  EXPECT_EQ(api::ToJSON(snapshot().Settings), before);
  EXPECT_EQ(i18n::GetDefaultLanguage(), "vi");
  EXPECT_TRUE(takeEffects().empty());

  failWrites("app_settings", "disk I/O error");
  auto reply = post("/api/config/settings", R"({"language":"en"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.message().find("disk I/O error"), std::string::npos) << reply.body;
  EXPECT_EQ(snapshot().Settings.language, "vi");
  EXPECT_EQ(i18n::GetDefaultLanguage(), "vi");
  EXPECT_TRUE(takeEffects().empty());
}

TEST_F(SettingsRoutes, AWriteAppliesItsSideEffectsBeforeTheReply) {
  ASSERT_EQ(post("/api/config/settings", R"({"language":"en","webcamEngine":"webview2"})").status, 200);
  EXPECT_EQ(takeEffects(), (std::vector<std::string>{"worker", "station loc_1", "station loc_3", "timers"}));
  EXPECT_EQ(i18n::GetDefaultLanguage(), "en");
  EXPECT_EQ(store::configuredWebcamEngine(), "webview2");

  ASSERT_EQ(post("/api/config/settings", R"({"webcamEngine":"ffmpeg"})").status, 200);
  EXPECT_EQ(takeEffects(), (std::vector<std::string>{"station loc_1", "station loc_3", "timers"}));
  EXPECT_EQ(store::configuredWebcamEngine(), "ffmpeg");
}

TEST_F(SettingsRoutes, TheGPUProbeLeavesManualModeAndReadsAnswerItsSuggestions) {
  auto probed = post("/api/system/gpu/probe");
  ASSERT_EQ(probed.status, 200) << probed.body;
  EXPECT_EQ(probed.data()["activeConfig"]["isManualHW"], false);
  EXPECT_TRUE(probed.data()["detectedGpus"].is_array());
  EXPECT_EQ(storedSettings()["isManualHW"], false);
  EXPECT_FALSE(snapshot().Settings.isManualHW);
  EXPECT_EQ(get("/api/system/gpu").data(), probed.data());

  // Suggestions sent in a write are stored, but reads answer the probe's.
  ASSERT_EQ(post("/api/config/settings",
                 R"({"isManualHW":true,"suggestedFFmpegBinary":"stale","suggestedH264Encoder":"stale"})")
                .status,
            200);
  EXPECT_EQ(storedSettings()["suggestedH264Encoder"], "stale");
  const capture::DetectedHWConfig detected = capture::GetDetectedHWConfig();
  auto read = get("/api/config/settings");
  ASSERT_EQ(read.status, 200) << read.body;
  // (A machine without a hardware encoder has no suggestion: the keys are left out.)
  EXPECT_EQ(read.data().value("suggestedFFmpegBinary", ""), detected.ffmpegBinary);
  EXPECT_EQ(read.data().value("suggestedH264Encoder", ""), detected.h264Encoder);
  EXPECT_NE(read.data().value("suggestedH264Encoder", ""), "stale");
  EXPECT_EQ(read.data()["maxEventDuration"], 30);
  EXPECT_EQ(read.data()["language"], "vi");
  EXPECT_EQ(read.data()["isManualHW"], true);

  auto hardware = get("/api/system/hardware");
  ASSERT_EQ(hardware.status, 200);
  std::vector<std::string> keys;
  for (const auto& item : hardware.data().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "gpu", "ram", "disks", "os", "arch", "gpuConfig"}));
  EXPECT_EQ(hardware.data()["os"], "linux");
  EXPECT_EQ(hardware.data()["gpuConfig"]["activeConfig"]["isManualHW"], true);
  EXPECT_EQ(hardware.data()["gpuConfig"]["detectedGpus"], probed.data()["detectedGpus"]);
}

class LogTail : public CameraRoutesTest {
 protected:
  void writeLog(const std::string& name, const std::string& text, int ageSeconds) {
    fs::create_directories(logFolder());
    testsupport::WriteFile(logFolder() / name, text);
    fs::last_write_time(logFolder() / name, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
};

TEST_F(LogTail, TheNewestLogsLastLinesWithPasswordsMasked) {
  auto missing = get("/api/system/log");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"LOG_NOT_FOUND","data":null,"message":"no log files found"})" "\n");

  writeLog("launcher_2024-05-01.log", "launcher 1\nlauncher 2\n", 10);
  EXPECT_EQ(get("/api/system/log").body, "launcher 1\nlauncher 2\n");

  writeLog("app_2024-05-01.log", "old\n", 100);
  writeLog("app_2024-05-02.log",
           "one\ntwo rtsp://admin:s3cr@t@10.0.0.2:554/live\nthree\n", 5);
  struct Case {
    std::string query;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"lines=2", 200, "three\n"},
      {"lines=3", 200, "two rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"", 200, "one\ntwo rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"lines=0", 200, "one\ntwo rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"lines=-4", 200, "one\ntwo rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"lines=2x", 200, "one\ntwo rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"lines=1", 200, ""},
      {"source=app&lines=100", 200, "one\ntwo rtsp://admin:***@10.0.0.2:554/live\nthree\n"},
      {"source=launcher&lines=2", 200, "launcher 2\n"},
      {"source=system", 400,
       R"({"code":"INVALID_LOG_SOURCE","data":null,"message":"source must be app or launcher"})" "\n"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/system/log?" + c.query);
    EXPECT_EQ(reply.status, c.wantStatus) << c.query;
    EXPECT_EQ(reply.body, c.wantBody) << c.query;
  }
  auto reply = testsupport::Request(port(), "GET", "/api/system/log");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(LogTail, ALongLogIsReadFromItsEnd) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + "\n";
  text += "no line feed at the end";
  writeLog("app_2024-05-03.log", text, 1);
  EXPECT_EQ(get("/api/system/log?lines=3").body, "line 199998\nline 199999\nno line feed at the end");
  // A tail that starts several read pieces back.
  auto many = get("/api/system/log?lines=20001").body;
  EXPECT_TRUE(many.starts_with("line 180000\nline 180001\n")) << many.substr(0, 40);
  EXPECT_TRUE(many.ends_with("line 199999\nno line feed at the end"));
  EXPECT_EQ(get("/api/system/log?lines=300000").body, text);
}

}  // namespace
