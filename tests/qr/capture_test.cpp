// The whole road through the real capture: an RTSP camera showing a QR label
// (a picture made here), captured by FFmpeg with the mode "qr", its pictures
// read, and the code handed to the station whose QR camera it is.

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/hooks.h"
#include "capture/recorder.h"
#include "fakes/rtsp_source.h"
#include "fakes/streaming_server.h"
#include "platform/process.h"
#include "qr/code_pictures.h"
#include "qr/hooks.h"
#include "qr/qr.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(CaptureToStation, AQRLabelInFrontOfTheCameraReachesTheStationOnce) {
  // The test needs a real ffmpeg on the PATH; without one it stops here, before any capture is set
  // up.
  const std::string ffmpeg = platform::LookPath("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  testsupport::TempDir dir;
  // APPDATA, the data directory and HOME all point into the temporary directory, so the store and
  // anything the capture writes stay out of the user's own folders.
  testsupport::ScopedEnv roaming("APPDATA", (dir.path() / "roaming").string());
  testsupport::ScopedEnv data("KIVANDOR_DATA_DIR", (dir.path() / "data").string());
  testsupport::ScopedEnv home("HOME", dir.path().string());

  const std::string picture = (dir.path() / "label.yuv").string();
  // One raw yuv420p picture, 640 × 360, with a QR label boxed at (230, 70) and 220 pixels square.
  // This is the same placement the reader tests use.
  std::ofstream(picture, std::ios::binary) << qrtest::YUVFrame(
      qrtest::GreyPicture(640, 360, {{ZXing::BarcodeFormat::QRCode, "ORDER-RTSP-1", 230, 70, 220, 220}}), 640, 360);
  fakes::RtspSource::Options options;
  options.audio = false;
  options.picture = picture;
  fakes::RtspSource source(options);
  ASSERT_TRUE(source.ok()) << source.error();
  fakes::FakeStreamingServer streamingServer(0);

  // Start from the default deps, then replace what would probe the machine or talk to clients.
  // There is no capability check, no hardware acceleration and software libx264, plus the ffmpeg
  // found above and a broadcast that drops every message.
  capture::RecorderDeps deps = capture::DefaultRecorderDeps();
  deps.ensureCapabilities = [] {};
  deps.hwAccel = [] { return std::string(); };
  deps.h264Encoder = [] { return std::string("libx264"); };
  deps.ffmpegPath = [ffmpeg] { return ffmpeg; };
  deps.broadcast = [](const std::string&, const api::Json&) {};
  deps.streamingServerURL = streamingServer.url();
  capture::SetRecorderDeps(deps);

  models::Camera cam;
  cam.id = "cam_e2e";
  cam.name = "Packing desk";
  cam.type = "rtsp";
  cam.mainstream = source.url("/main");
  cam.qrWidth = 480;
  // With the scan mode "qr", only QR codes are read from this camera.
  cam.scanMode = "qr";
  models::Location desk;
  desk.id = "loc_e2e";
  desk.isActive = true;
  desk.cameraIds = {"cam_e2e"};
  // The station names this camera as its QR camera, which is what sends a code read here to
  // loc_e2e.
  desk.qrcodeCameraId = "cam_e2e";
  store::Update([&](store::Config& config) {
    config.Cameras = {cam};
    config.Locations = {desk};
  });

  std::mutex mu;
  std::vector<std::string> codes;
  qr::Init();
  // The hook takes the orchestrator's place and records "location code". The mutex guards the list
  // because the reading side and the polling below both touch it.
  qr::OrchestrateLocationEventHook = [&](const std::string& location, const std::string& code) -> base::Status {
    std::lock_guard lock(mu);
    codes.push_back(location + " " + code);
    return base::Ok();
  };
  // This returns a copy taken under the lock, so callers inspect it without holding the mutex.
  auto received = [&] {
    std::lock_guard lock(mu);
    return codes;
  };

  // Starts the camera's capture with the mode "qr" at 640 × 360 in h264.
  ASSERT_TRUE(capture::startLegacyCameraInternal(cam, {{"qr", 10}}, false, "h264", 640, 360, "", ""));
  // Polls every 100 ms for up to 20 s until the first code arrives. If none comes, the assertion
  // below fails with an empty list.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       received().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(received(), std::vector<std::string>{"loc_e2e ORDER-RTSP-1"});
  // The label stays in view: several more pictures are read, none acts.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(received().size(), 1u);

  // Recorders are stopped before the hooks are cleared. The store is then emptied so later tests
  // see no cameras or stations.
  capture::StopAllRecorders();
  qr::OrchestrateLocationEventHook = nullptr;
  capture::QRFrameHook = nullptr;
  store::Update([&](store::Config& config) {
    config = store::Config{};
  });
}

}  // namespace
