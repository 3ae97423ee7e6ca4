// The key-frame route, the audio sources of a station and the QR scanning
// widths, against live RTSP sources (with and without sound) and the sound
// server's client standing in with a fixed list of sources.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "camera_world.h"
#include "fakes/rtsp_source.h"
#include "fakes/stand_ins.h"

namespace {

using namespace std::chrono_literals;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;
using cameratest::MakeStation;

class Probes : public CameraRoutesTest {
 protected:
  static void SetUpTestSuite() {
    fakes::RtspSource::Options options;
    options.keyframeSeconds = 2;
    voiced_ = new fakes::RtspSource(options);
    options.audio = false;
    silent_ = new fakes::RtspSource(options);
  }
  static void TearDownTestSuite() {
    delete voiced_;
    delete silent_;
  }
  void SetUp() override {
    ASSERT_TRUE(voiced_->ok()) << voiced_->error();
    ASSERT_TRUE(silent_->ok()) << silent_->error();
  }

  models::Camera storedCamera(const std::string& id) {
    for (const auto& camera : storedCameras()) {
      if (camera.id == id) return camera;
    }
    ADD_FAILURE() << id << " is not stored";
    return {};
  }

  static fakes::RtspSource* voiced_;
  static fakes::RtspSource* silent_;
};

fakes::RtspSource* Probes::voiced_ = nullptr;
fakes::RtspSource* Probes::silent_ = nullptr;

TEST_F(Probes, KeyFrameIntervalFromTheStoreOrMeasuredAndStored) {
  models::Camera cached = MakeCamera("cam_1", voiced_->url("/main"));
  cached.gopSeconds = 7.5;
  cached.updatedAt = base::Time::FromUnix(1700000000);
  models::Camera webcam = MakeCamera("cam_w", "video=Desk", "webcam");
  webcam.gopSeconds = 3;
  seed({cached, MakeCamera("cam_2", silent_->url("/main")), MakeCamera("cam_c", "rtsp://127.0.0.1:1/main"), webcam,
        MakeCamera("cam_f", "file:///etc/passwd")});

  struct Case {
    std::string query;
    int wantStatus;
    std::string wantMessage;  // refusals
    double wantSeconds;
    std::string wantSource;
    double wantStored;
  };
  const Case cases[] = {
      {"", 400, "missing id", 0, "", 0},
      {"refresh=true", 400, "missing id", 0, "", 0},
      {"id=cam_9", 404, "camera not found", 0, "", 0},
      {"id=cam_f", 500, "stream address is not an rtsp:// or rtsps:// address", 0, "", 0},
      {"id=cam_1", 200, "", 7.5, "cache", 7.5},
      {"id=cam_1&refresh=yes", 200, "", 7.5, "cache", 7.5},
      {"id=cam_1&refresh=true", 200, "", 2, "ffprobe", 2},
      {"id=cam_1", 200, "", 2, "cache", 2},
      // Nothing stored yet: measured whatever refresh says.
      {"id=cam_2", 200, "", 2, "ffprobe", 2},
      // A stream that cannot be reached, and a webcam, measure 0.
      {"id=cam_c&refresh=true", 200, "", 0, "ffprobe", 0},
      {"id=cam_w&refresh=true", 200, "", 0, "ffprobe", 0},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/camera/gop?" + c.query);
    ASSERT_EQ(reply.status, c.wantStatus) << c.query << ": " << reply.body;
    if (c.wantStatus != 200) {
      EXPECT_EQ(reply.code(), "ERROR") << c.query;
      EXPECT_EQ(reply.message(), c.wantMessage) << c.query;
      continue;
    }
    const std::string id = reply.data()["id"];
    EXPECT_EQ(reply.data()["source"], c.wantSource) << c.query;
    EXPECT_NEAR(reply.data()["gopSeconds"].get<double>(), c.wantSeconds, 0.05) << c.query;
    EXPECT_NEAR(storedCamera(id).gopSeconds, c.wantStored, 0.05) << c.query;
    EXPECT_NEAR(store::GetCameraByID(id).value().gopSeconds, c.wantStored, 0.05) << c.query;
  }
  // The measurement is not a change of the camera.
  EXPECT_EQ(storedCamera("cam_1").updatedAt, base::Time::FromUnix(1700000000));
}

class AudioProbe : public Probes {
 protected:
  AudioProbe()
      : path_("PATH", (root_.path() / "stand-ins").string() + ":/usr/bin:/bin"),
        sources_("FAKE_PACTL_SOURCES", (root_.path() / "sources.json").string()) {
    fakes::InstallStandIn("pactl", root_.path() / "stand-ins");
    testsupport::WriteFile(root_.path() / "sources.json", R"([
      {"index":0,"name":"alsa_output.pci.analog-stereo.monitor","description":"Monitor of Built-in Audio",
       "properties":{"device.class":"monitor"}},
      {"index":1,"name":"alsa_input.usb-desk-mic","description":"Desk Microphone","properties":{"device.class":"sound"}},
      {"index":2,"name":"alsa_input.pci.analog-stereo","description":"Built-in Audio","properties":{"device.class":"sound"}}
    ])");
    cameratest::useCaptureDevices(root_.path(), {"Test Cam"});
  }

  // name, type, id, exists, isAvailable
  using Item = std::tuple<std::string, std::string, std::string, bool, bool>;
  static std::vector<Item> sortedItems(const api::Json& items) {
    std::vector<Item> out;
    for (const auto& item : items) {
      out.emplace_back(item["name"], item["type"], item["id"], item["exists"], item["isAvailable"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::ScopedEnv path_;
  testsupport::ScopedEnv sources_;
};

TEST_F(AudioProbe, CamerasAndCaptureDevicesAsAudioSources) {
  models::Camera voiced = MakeCamera("cam_v", voiced_->url("/main"));
  voiced.name = "Voiced";
  models::Camera silent = MakeCamera("cam_s", silent_->url("/main"));
  silent.name = "Silent";
  models::Camera closed = MakeCamera("cam_c", "rtsp://127.0.0.1:1/main");
  closed.name = "Closed";
  models::Camera local = MakeCamera("cam_f", "/etc/passwd");
  local.name = "Local";
  models::Camera desk = MakeCamera("cam_w", "video=Test Cam", "webcam");
  desk.name = "Desk";
  models::Location packing = MakeStation("loc_1", {"cam_v"});
  packing.audioSourceId = "cam_v";
  models::Location returns = MakeStation("loc_2", {"cam_s"});
  returns.audioSourceId = "audio=alsa_input.usb-desk-mic";
  seed({voiced, silent, closed, local, desk}, {packing, returns});

  const std::vector<Item> devices = {
      {"Built-in Audio", "microphone", "audio=alsa_input.pci.analog-stereo", false, true},
      {"Desk Microphone", "microphone", "audio=alsa_input.usb-desk-mic", true, true},
      {"Test Cam", "microphone", "video=Test Cam", false, false},
  };
  auto onlyDevices = post("/api/camera/audio-probe", R"({"ids":[]})");
  ASSERT_EQ(onlyDevices.status, 200) << onlyDevices.body;
  EXPECT_EQ(sortedItems(onlyDevices.data()["items"]), devices);

  auto reply = post("/api/camera/audio-probe", R"({"ids":["cam_v","cam_s","cam_c","cam_f","cam_w","nope","cam_v"]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<Item> want = devices;
  want.insert(want.end(), {
                              {"Voiced", "micrortsp", "cam_v", true, true},
                              {"Voiced", "micrortsp", "cam_v", true, true},
                              {"Silent", "micrortsp", "cam_s", false, false},
                              {"Closed", "micrortsp", "cam_c", false, false},
                              {"Local", "micrortsp", "cam_f", false, false},
                              // Not an RTSP camera, and no camera at all.
                              {"Desk", "micrortsp", "cam_w", false, false},
                              {"Unknown", "micrortsp", "nope", false, false},
                          });
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedItems(reply.data()["items"]), want);
}

TEST_F(AudioProbe, OnlyAPostWithIdsIsAnswered) {
  // The accents of the refusal are combining marks.
  const std::string wrongMethod =
      "API này chỉ hỗ trợ POST. Vui lòng gửi JSON payload {'ids': [...]} kể cả khi mảng IDs rỗng";
  struct Case {
    std::string method;
    std::string body;
    int wantStatus;
    std::string wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"GET", "", 405, "METHOD_NOT_ALLOWED", wrongMethod},
      {"PUT", R"({"ids":[]})", 405, "METHOD_NOT_ALLOWED", wrongMethod},
      {"POST", "", 400, "ERROR", "EOF"},
      {"POST", R"({"ids":"cam_1"})", 400, "ERROR", ""},
      {"POST", R"({"ids":[],"all":true})", 400, "ERROR", R"(json: unknown field "all")"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, "/api/camera/audio-probe", c.body);
    EXPECT_EQ(reply.status, c.wantStatus) << c.method << " " << c.body;
    EXPECT_EQ(reply.code(), c.wantCode) << c.method << " " << c.body;
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(reply.message(), c.wantMessage) << c.method << " " << c.body;
    } else {
      EXPECT_FALSE(reply.message().empty()) << c.body;
    }
  }
}

TEST_F(Probes, QRWidthsInTheLanguageOfTheQueryOrTheSettings) {
  const std::vector<std::tuple<int, std::string, bool>> english = {
      {640, "480p - Fastest, best for large and clear QR codes", false},
      {1280, "720p - Good balance between speed and sensitivity", false},
      {1920, "1080p - Recommended, sensitive for most codes", true},
      {2560, "1440p (2K) - For small codes or long distances", false},
      {3840, "2160p (4K) - High detail, requires powerful CPU", false},
      {7680, "4320p (8K) - For tiny codes only, very heavy", false},
  };
  const std::string viFirst = "480p - Tốc độ nhanh nhất, phù hợp mã to và rõ";
  struct Case {
    std::string query;
    std::string settingsLanguage;
    std::string wantFirst;
  };
  const Case cases[] = {
      {"lang=en", "vi", std::get<1>(english[0])},
      {"", "en", std::get<1>(english[0])},
      // Without lang or a language in the settings: the default language,
      // whatever the browser asks for.
      {"", "", viFirst},
  };
  for (const auto& c : cases) {
    store::Update([&](store::Config& config) {
      config.Settings.language = c.settingsLanguage;
    });
    auto reply = get("/api/camera/qr-resolutions?" + c.query, {"Accept-Language: en-US"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.data()["options"].size(), 6u);
    EXPECT_EQ(reply.data()["options"][0]["label"], c.wantFirst) << c.query;
  }

  auto reply = get("/api/camera/qr-resolutions?lang=en");
  std::vector<std::tuple<int, std::string, bool>> got;
  for (const auto& option : reply.data()["options"]) got.emplace_back(option["width"], option["label"], option["isDefault"]);
  EXPECT_EQ(got, english);
  EXPECT_TRUE(std::string(reply.data()["message"]).starts_with("This resolution is only used for QR code scanning."));
}

}  // namespace
