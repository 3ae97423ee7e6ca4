// The real worker program with Debian's Chromium and its fake camera showing
// a QR code that the test drew: the page registers, a webcam start records
// media chunks into the capture history and sends frames that read as the
// code, the stop ends the capture, and the module's stop leaves no browser.

#include <dirent.h>
#include <unistd.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "capture/history.h"
#include "capture/recorder.h"
#include "platform/process.h"
#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/hooks.h"
#include "webcam/runtime.h"
#include "webcam/supervisor.h"
#include "webcam/webcam.h"
#include "webcam/worker_process.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;
namespace fs = std::filesystem;

constexpr const char* kCode = "ORDER-E2E-4711";
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A one-frame 4:2:0 video of a QR code on white, as Chromium's fake camera
// plays it (in a loop).
void writeQRVideo(const fs::path& path) {
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(2).encode(
      std::string(kCode), 360, 360);
  std::string luma(static_cast<size_t>(kWidth) * kHeight, static_cast<char>(235));
  const int left = (kWidth - matrix.width()) / 2;
  const int top = (kHeight - matrix.height()) / 2;
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) {
      if (matrix.get(x, y)) luma[static_cast<size_t>(top + y) * kWidth + left + x] = 16;
    }
  }
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 C420jpeg\n";
  out << "FRAME\n" << luma << std::string(static_cast<size_t>(kWidth) * kHeight / 2, static_cast<char>(128));
}

// A viewer's offer to receive video, as a browser would make it.
std::string viewerOffer() {
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) fingerprint += (i ? ":" : "") + std::string("A5");
  const std::vector<std::string> lines = {
      "v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
      "a=msid-semantic: WMS", "m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:kvtv", "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-options:trickle",
      "a=fingerprint:sha-256 " + fingerprint, "a=setup:actpass", "a=mid:0", "a=recvonly", "a=rtcp-mux",
      "a=rtpmap:96 VP8/90000"};
  std::string sdp;
  for (const auto& line : lines) sdp += line + "\r\n";
  return sdp;
}

std::optional<webcam::FrameCode> readQR(const webcam::GrayPicture& picture, const std::string&) {
  const auto* pixels = reinterpret_cast<const uint8_t*>(picture.pixels.data());
  const auto result = ZXing::ReadBarcode(ZXing::ImageView(pixels, picture.width, picture.height, ZXing::ImageFormat::Lum),
                                         ZXing::DecodeHints().setTryHarder(true).setFormats(ZXing::BarcodeFormat::QRCode));
  if (!result.isValid()) return std::nullopt;
  return webcam::FrameCode{result.text(), {}};
}

struct Orchestrated {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Processes (not yet reaped zombies aside) of the session the worker leads:
// the worker and every browser process it started.
std::vector<int> sessionProcesses(int session) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fs::path("/proc") / entry->d_name / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0, sid = 0;
    fields >> state >> ppid >> pgrp >> sid;
    if (sid == session && state != "Z") pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

std::string commandLine(int pid);

// Live processes whose command line names the folder: the browser's
// processes and its crash handler, which leads a session of its own.
std::vector<int> processesNaming(const std::string& folder) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream stat(fs::path("/proc") / entry->d_name / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") continue;
    if (commandLine(pid).find(folder) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

std::string commandLine(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> chunkFiles(const std::string& cameraID) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(capture::CameraHistoryDir(cameraID), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().starts_with("chunk_")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WorkerEndToEnd, ChromiumRecordsTheFakeCameraReadsItsCodeAndEndsWithTheModule) {
  ASSERT_FALSE(platform::LookPath("chromium").empty()) << "Chromium is installed by scripts/install-deps";
  webcam::Timings timings;  // the product's, but a quicker kill after the stop
  timings.killAfterStop = std::chrono::seconds(4);
  Service service(timings);

  const fs::path video = service.home() / "qr.y4m";
  writeQRVideo(video);
  testsupport::ScopedEnv flags("KIVANDOR_WEBCAM_WORKER_BROWSER_FLAGS",
                               "--use-fake-device-for-media-stream --use-file-for-fake-video-capture=" + video.string());
  webcam::SetWorkerProcessSettings({service.origin(), {KIVANDOR_WORKER_PROGRAM}});
  store::setConfiguredWebcamEngine("webview2");

  auto orchestrated = std::make_shared<Orchestrated>();
  webcam::ReadFrameCodeHook = readQR;
  webcam::OrchestrateLocationEventHook = [orchestrated](const std::string& location, const std::string& code) {
    std::lock_guard lock(orchestrated->mu);
    orchestrated->calls.emplace_back(location, code);
    return base::Status();
  };
  models::Camera camera = Webcam("cam_1", "video=Integrated Camera");
  SetCameras({camera});
  models::Location station;
  station.id = "loc_1";
  station.isActive = true;
  station.cameraIds = {"cam_1"};
  station.qrcodeCameraId = "cam_1";
  SetLocations({station});

  // Register and start: the start waits for the program's page.
  const auto started = webcam::startCameraInternal(camera, {{"record", 5, false}, {"qr", 5, false}}, true, "", 0, 0, "", "");
  ASSERT_TRUE(started) << started.error().message() << "\n" << testsupport::ReadFile(service.home() / "data" / "webview2-webcam-worker" / "worker.log");
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "webview2");
  const int worker = webcam::webcamWorkerPid();
  ASSERT_GT(worker, 0);
  const std::string dataDir = (service.home() / "data" / "webview2-webcam-worker").string();

  // The token reached the page without any command line.
  const std::string token = webcam::WorkerToken();
  for (int pid : sessionProcesses(worker)) EXPECT_EQ(commandLine(pid).find(token), std::string::npos) << pid;
  EXPECT_GT(sessionProcesses(worker).size(), 2u);
  EXPECT_GT(processesNaming(dataDir).size(), sessionProcesses(worker).size() - 1);

  // Chunks of Chromium's own recorder, as WebM, in the hour folder of their start.
  ASSERT_TRUE(Eventually([] { return chunkFiles("cam_1").size() >= 2; }, 12s));
  const std::regex chunkName(R"(chunk_(\d+)_(\d{8})\.webm)");
  std::set<std::string> sequences;
  for (const auto& file : chunkFiles("cam_1")) {
    std::smatch m;
    const std::string name = file.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, chunkName)) << name;
    const base::Time startedAt{std::chrono::milliseconds(std::stoll(m[1].str()))};
    EXPECT_EQ(file.parent_path().string(), capture::GetCameraStorageDir("cam_1", startedAt));
    EXPECT_GT(fs::file_size(file), 1000u);
    sequences.insert(m[2].str());
  }
  EXPECT_TRUE(sequences.contains("00000000"));
  EXPECT_TRUE(sequences.contains("00000001"));

  // The frames read as the code, which goes to the station.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(orchestrated->mu);
    return !orchestrated->calls.empty();
  }, 8s));
  {
    std::lock_guard lock(orchestrated->mu);
    EXPECT_EQ(orchestrated->calls.front(), std::make_pair(std::string("loc_1"), std::string(kCode)));
  }
  // The heartbeats show a healthy camera.
  // (the first one may leave before the picture's size is known; the next
  // comes one heartbeat later).
  std::optional<webcam::WebviewCameraRuntime> runtime;
  EXPECT_TRUE(Eventually([&] {
    runtime = webcam::getWebviewRuntime("cam_1");
    return runtime && runtime->healthy && runtime->workerState.width == kWidth;
  }, 8s));
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->healthy) << runtime->workerState.error;
  EXPECT_EQ(runtime->workerState.width, kWidth);

  // Live view: the page answers a viewer's offer and offers its real host
  // addresses (no ".local" names) as candidates.
  {
    Client viewer(service.port());
    viewer.Send("webcam-live/offer", api::Json{{"cameraId", "cam_1"}, {"viewerId", "viewer-1"}, {"sdp", viewerOffer()}});
    auto answer = viewer.Next("webcam-live/answer", 5s);
    ASSERT_TRUE(answer) << (viewer.Next("webcam-live/error", 1ms) ? "the page refused the offer" : "");
    EXPECT_EQ(answer->value.value("viewerId", ""), "viewer-1");
    EXPECT_NE(answer->value.value("sdp", "").find("m=video"), std::string::npos);
    auto candidate = viewer.Next("webcam-live/candidate", 5s);
    ASSERT_TRUE(candidate);
    const std::string line = candidate->value.value("candidate", "");
    EXPECT_NE(line.find("typ host"), std::string::npos) << line;
    EXPECT_EQ(line.find(".local"), std::string::npos) << line;
  }

  // The stop releases the camera and flushes its last file.
  const size_t before = chunkFiles("cam_1").size();
  ASSERT_TRUE(webcam::stopCameraInternal("cam_1"));
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "");
  EXPECT_FALSE(webcam::getWebviewRuntime("cam_1"));
  EXPECT_TRUE(Eventually([&] { return chunkFiles("cam_1").size() > before; }, 4s));
  EXPECT_TRUE(Eventually([] {
    auto state = webcam::WorkerCameraState("cam_1");
    return !state;
  }, 7s));

  // The module's stop ends the program and every browser process with it.
  webcam::Stop();
  EXPECT_TRUE(Eventually([&] { return sessionProcesses(worker).empty() && processesNaming(dataDir).empty(); }, 8s))
      << sessionProcesses(worker).size() << " " << processesNaming(dataDir).size();

  // Nor did the token reach the browser's profile (history, sessions, logs).
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testsupport::ReadFile(entry.path()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 10u);
}

}  // namespace
