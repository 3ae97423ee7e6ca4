// Reading the pictures of a capture: scan modes, the station that gets the
// code, the code rules on the module's clock, the throttled picture save, and
// the whole road from a pipe of raw yuv420p frames.

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clock.h"
#include "capture/frame_reader.h"
#include "capture/hooks.h"
#include "capture/recorder.h"
#include "platform/process.h"
#include "qr/code_pictures.h"
#include "qr/hooks.h"
#include "qr/qr.h"
#include "qr/recording_client.h"
#include "qr/scan_loop.h"
#include "qr/seams.h"
#include "qr/subscriptions.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ZXing::BarcodeFormat;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// A whole yuv420p frame with one code in it. Linear formats get the wide box and QR the centred
// square, as in the reader tests.
std::string frameWith(BarcodeFormat format, const std::string& text) {
  const bool linear = format != BarcodeFormat::QRCode;
  const qrtest::Placed code = linear ? qrtest::Placed{format, text, 100, 130, 440, 100}
                                     : qrtest::Placed{format, text, 230, 70, 220, 220};
  return qrtest::YUVFrame(qrtest::GreyPicture(kWidth, kHeight, {code}), kWidth, kHeight);
}
std::string qrFrame(const std::string& text) { return frameWith(BarcodeFormat::QRCode, text); }
// The same noisy background with no code, for pictures where nothing is found.
std::string blankFrame() { return qrtest::YUVFrame(qrtest::GreyPicture(kWidth, kHeight, {}), kWidth, kHeight); }

// Wraps a frame the way capture hands one over, stamped with base::Now() at the time of wrapping.
capture::RawFrame raw(std::string data) { return {kWidth, kHeight, std::move(data), base::Now()}; }

// An empty roi means the station names no region.
models::Location station(std::string id, bool active, std::string qrCamera, std::vector<std::string> cameras,
                         std::string roi = "") {
  models::Location location;
  location.id = std::move(id);
  location.isActive = active;
  location.qrcodeCameraId = std::move(qrCamera);
  location.cameraIds = std::move(cameras);
  location.qrcodeRoiId = std::move(roi);
  return location;
}

class ScanLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads start_ plus clockMs_, so time moves only when the test or the hook below
    // moves it.
    app::Clock movedByHand;
    movedByHand.now = [this] { return start_ + std::chrono::milliseconds(clockMs_.load()); };
    app::SetClock(movedByHand);
    // Each code is recorded under mu_, the clock is advanced by handlerTakesMs_ to stand for slow
    // handling, and the call always fails. Every test therefore runs against a refusing
    // orchestrator, and the webcam test checks that the refusal is logged.
    qr::OrchestrateLocationEventHook = [this](const std::string& location, const std::string& code) -> base::Status {
      std::lock_guard lock(mu_);
      codes_.push_back(location + " " + code);
      clockMs_ += handlerTakesMs_;
      return base::Fail("orchestrator refused");
    };
    qr::Seams seams;
    // Saved pictures are recorded as "id WxH bytes" instead of being written anywhere.
    seams.updateThumbnail = [this](const std::string& id, int width, int height, std::string_view frame) {
      std::lock_guard lock(mu_);
      thumbnails_.push_back(id + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                            std::to_string(frame.size()));
    };
    qr::SetSeams(seams);
  }
  void TearDown() override {
    // Clock, hooks and seams go back to their defaults and the store is emptied, so each test
    // starts from nothing.
    app::SetClock({});
    qr::OrchestrateLocationEventHook = nullptr;
    qr::SetSeams(qr::DefaultSeams());
    capture::QRFrameHook = nullptr;
    store::Update([&](store::Config& config) {
      config = store::Config{};
    });
  }

  // A camera with one region, in the store, and the recorder of its capture
  // (holding the mode "qr" unless told otherwise).
  std::shared_ptr<capture::ContinuousRecorder> addCamera(const std::string& id, const std::string& scanMode,
                                                          bool qrMode = true) {
    models::Camera cam;
    cam.id = id;
    cam.name = "Desk " + id;
    cam.scanMode = scanMode;
    // The one region, roi_tray, is what a station's qrcodeRoiId can name.
    cam.rois = {models::ROI{"roi_tray", "Tray", "rect", {{0.1, 0.2}, {0.9, 0.8}}}};
    store::Update([&](store::Config& config) {
      config.Cameras.push_back(cam);
    });
    auto recorder = std::make_shared<capture::ContinuousRecorder>();
    recorder->cameraID = id;
    recorder->cameraName = cam.name;
    recorder->camera = cam;
    // The recorder's size, 1920 × 1080, differs from the 640 × 360 frames scanned. The thumbnail
    // test shows that the picture's own size is the one saved.
    recorder->width = 1920;
    recorder->height = 1080;
    // Without an unexpired "qr" entry, a picture is only passed on and not read, as the
    // capture-mode test shows.
    if (qrMode) recorder->modeExpirations["qr"] = base::Now() + 10min;
    return recorder;
  }
  // Only the stored camera changes and recorder->camera is left as it was. The scan-mode test
  // shows that ScanFrame still follows the change.
  void setScanMode(const std::string& id, const std::string& scanMode) {
    store::Update([&](store::Config& config) {
      for (auto& cam : config.Cameras) {
        if (cam.id == id) cam.scanMode = scanMode;
      }
    });
  }
  void setStations(std::vector<models::Location> locations) {
    store::Update([&](store::Config& config) {
      config.Locations = std::move(locations);
    });
  }

  std::vector<std::string> codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  std::vector<std::string> thumbnails() {
    std::lock_guard lock(mu_);
    return thumbnails_;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_{"HOME", dir_.path().string()};
  const base::Time start_ = base::Now();
  // These are atomics because the hook and the pipe reader's thread read and move them.
  std::atomic<int64_t> clockMs_{0};
  std::atomic<int64_t> handlerTakesMs_{0};
  std::mutex mu_;
  std::vector<std::string> codes_;
  std::vector<std::string> thumbnails_;
};

TEST_F(ScanLoop, TheCodeGoesToTheFirstActiveStationThatReadsWithThisCamera) {
  struct Case {
    std::string name;
    std::vector<models::Location> stations;
    std::string receiver;  // empty: none
    std::string roi;       // the region sent to subscribers, as JSON
  };
  const std::string tray = R"({"id":"roi_tray","name":"Tray","type":"rect","points":[{"x":0.1,"y":0.2},{"x":0.9,"y":0.8}]})";
  // From the rows: a station counts only when it is active and names a QR camera. It gets the code
  // when that camera, or its first camera, is this one; a later camera is not enough. The first
  // such station in configured order wins. Its region is sent when the camera has one by that id,
  // and null otherwise.
  const std::vector<Case> cases = {
      {"its QR camera", {station("loc_1", true, "cam_s", {"cam_x"})}, "loc_1", "null"},
      {"with the station's region", {station("loc_1", true, "cam_s", {}, "roi_tray")}, "loc_1", tray},
      {"a region the camera lacks is none", {station("loc_1", true, "cam_s", {}, "roi_gone")}, "loc_1", "null"},
      {"an inactive station never", {station("loc_1", false, "cam_s", {"cam_s"})}, "", "null"},
      {"nor one without a QR camera, even as its first camera", {station("loc_1", true, "", {"cam_s"})}, "", "null"},
      {"its first camera, the QR camera being another",
       {station("loc_1", true, "cam_q", {"cam_s", "cam_x"})},
       "loc_1",
       "null"},
      {"a later camera of it is not enough", {station("loc_1", true, "cam_q", {"cam_x", "cam_s"})}, "", "null"},
      {"the first of two in configured order",
       {station("loc_1", false, "cam_s", {}), station("loc_2", true, "cam_q", {"cam_s"}, "roi_tray"),
        station("loc_3", true, "cam_s", {})},
       "loc_2",
       tray},
  };

  auto recorder = addCamera("cam_s", "qr");
  qrtest::RecordingClient watcher;
  // One subscriber sees every reading, and each case adds one message, so LastValue(i + 1) waits
  // for this case's message.
  ASSERT_TRUE(qr::handlerQRSub(watcher.transport(), ws::Message{"camera/qr/sub", "cam_s"}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    setStations(c.stations);
    // The clock never moves here, so a distinct code per case keeps each reading from counting as
    // the previous label still in view.
    const std::string code = "ORDER-" + std::to_string(i);
    const size_t before = codes().size();
    qr::ScanFrame(recorder, raw(qrFrame(code)));

    const std::vector<std::string> got = codes();
    if (c.receiver.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), c.receiver + " " + code);
    }
    // Subscribers see the reading either way.
    const api::Json value = watcher.LastValue(i + 1);
    EXPECT_EQ(value["code"], code);
    EXPECT_EQ(value["cameraId"], "cam_s");
    EXPECT_EQ(value["cameraName"], "Desk cam_s");
    EXPECT_EQ(value["roi"].dump(), c.roi);
    EXPECT_EQ(value["points"].size(), 4u);
  }
  std::lock_guard lock(recorder->mu);
  // After eight cases, the last code read is ORDER-7.
  EXPECT_EQ(recorder->qrLastFound, "ORDER-" + std::to_string(cases.size() - 1));
}

TEST_F(ScanLoop, ScanModeAndCaptureModeDecideWhetherAndWhatIsRead) {
  setStations({station("loc_m", true, "cam_m", {})});
  auto recorder = addCamera("cam_m", "none", /*qrMode=*/false);
  struct Step {
    std::string name;
    std::string scanMode;  // set before the picture
    bool qrMode;
    std::string frame;
    std::string code;  // reaching the station; empty: nothing
  };
  const std::vector<Step> steps = {
      {"no capture mode qr: pictures only pass", "qr", false, qrFrame("STEP-1"), ""},
      {"mode qr", "qr", true, qrFrame("STEP-2"), "STEP-2"},
      {"scan mode none pauses reading", "none", true, qrFrame("STEP-3"), ""},
      {"back to qr reads again", "qr", true, qrFrame("STEP-4"), "STEP-4"},
      {"barcode mode ignores QR codes", "barcode", true, qrFrame("STEP-5"), ""},
      {"and reads barcodes", "barcode", true, frameWith(BarcodeFormat::Code128, "STEP-6"), "STEP-6"},
      {"the empty scan mode reads QR codes", "", true, qrFrame("STEP-7"), "STEP-7"},
      {"and barcodes", "", true, frameWith(BarcodeFormat::EAN13, "5901234123457"), "5901234123457"},
  };
  // Standard error is captured to check the log lines written when the scan mode changes.
  testing::internal::CaptureStderr();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    setScanMode("cam_m", step.scanMode);
    {
      // The mode map is changed under the recorder's mutex, as the other reads of recorder state
      // here are.
      std::lock_guard lock(recorder->mu);
      if (step.qrMode) {
        recorder->modeExpirations["qr"] = base::Now() + 10min;
      } else {
        recorder->modeExpirations.erase("qr");
      }
    }
    const size_t before = codes().size();
    qr::ScanFrame(recorder, raw(step.frame));
    const auto got = codes();
    if (step.code.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), "loc_m " + step.code);
    }
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(R"([QR] ScanMode switched to 'none', pausing QR scan cam="Desk cam_m" mod=qr)"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(R"([QR] ScanMode updated cam="Desk cam_m" mod=qr mode=barcode)"), std::string::npos) << logged;

  // A capture whose camera is no longer configured has no reader.
  auto orphan = addCamera("cam_gone", "");
  store::Update([&](store::Config& config) {
    std::erase_if(config.Cameras, [](const models::Camera& cam) { return cam.id == "cam_gone"; });
  });
  setStations({station("loc_g", true, "cam_gone", {})});
  qr::ScanFrame(orphan, raw(qrFrame("GONE-1")));
  // The orphan's code reaches no one, so the count stays at the five earlier codes: STEP-2,
  // STEP-4, STEP-6, STEP-7 and the EAN-13.
  EXPECT_EQ(codes().size(), 5u);
}

TEST_F(ScanLoop, ACodeLeftInViewActsOnceEvenWhenActingTakesLong) {
  setStations({station("loc_d", true, "cam_d", {})});
  auto recorder = addCamera("cam_d", "");
  const std::string shown = qrFrame("ORDER-77");

  // The first call moves the clock 5 s inside the hook. The next six pictures, 333 ms apart, still
  // count as the same label in view, and none acts.
  handlerTakesMs_ = 5000;  // starting the recording took 5 s; the label stayed
  qr::ScanFrame(recorder, raw(shown));
  handlerTakesMs_ = 0;
  for (int i = 0; i < 6; ++i) {
    clockMs_ += 333;
    qr::ScanFrame(recorder, raw(shown));
  }
  EXPECT_EQ(codes(), std::vector<std::string>{"loc_d ORDER-77"});

  // Taken away for 2 seconds and shown again: the stop.
  for (int i = 0; i < 7; ++i) {
    // 7 × 333 = 2331 ms without the code, past the 2 seconds named above, so the next showing acts
    // again.
    clockMs_ += 333;
    qr::ScanFrame(recorder, raw(blankFrame()));
  }
  qr::ScanFrame(recorder, raw(shown));
  EXPECT_EQ(codes(), (std::vector<std::string>{"loc_d ORDER-77", "loc_d ORDER-77"}));
}

TEST_F(ScanLoop, PictureIsSavedAtMostEveryTenSecondsAndAsDebugImageWhenAsked) {
  auto recorder = addCamera("cam_t", "none");
  setScanMode("cam_t", "qr");
  const std::filesystem::path debugImage = dir_.path() / "KIVANDOR_VIDEOS" / "debug" / "cam_t.png";
  // Saves come at 0, 10000 and 20500. 4000 and 9999 fall within 10 s of the save at 0; 10000 is
  // exactly 10 s later and saves; 15000 falls within 10 s of that. The result is three saves.
  const int64_t times[] = {0, 4000, 9999, 10000, 15000, 20500};
  for (int64_t at : times) {
    clockMs_ = at;
    // The debug image is turned on only before the last picture, so the file must not exist before
    // then.
    if (at == 20500) {
      store::Update([&](store::Config& config) {
        config.Settings.saveQRDebugImage = true;
      });
    }
    qr::ScanFrame(recorder, raw(blankFrame()));
    if (at < 20500) {
      EXPECT_FALSE(std::filesystem::exists(debugImage)) << at;
    }
  }
  // 640 × 360 × 3 / 2 = 345600 bytes, the whole yuv420p frame, given with the frame's size and not
  // the recorder's.
  const std::string saved = "cam_t 640x360 " + std::to_string(640 * 360 * 3 / 2);
  EXPECT_EQ(thumbnails(), (std::vector<std::string>{saved, saved, saved}));

  const std::string png = testsupport::ReadFile(debugImage);
  int width = 0, height = 0, channels = 0;
  // The debug PNG must be one channel, at the frame's size.
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &width,
                                    &height, &channels));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);
  EXPECT_EQ(channels, 1);
}

// The whole road: raw frames written into a pipe, read by capture's frame
// reader, handed to the installed scan.
TEST_F(ScanLoop, FramesThroughAPipeReachTheStationAndTheSubscribers) {
  // qr::Init installs the scan that capture's frame reader hands pictures to.
  qr::Init();
  setStations({station("loc_p", true, "cam_p", {"cam_p"})});
  auto recorder = addCamera("cam_p", "");
  // These are set to the size of the frames written below, which the reader needs to cut the pipe
  // into whole pictures.
  recorder->width = kWidth;
  recorder->height = kHeight;
  qrtest::RecordingClient watcher;
  ASSERT_TRUE(qr::handlerQRSub(watcher.transport(), ws::Message{"camera/qr/sub", "cam_p"}));

  platform::ProcessOptions options;
  // cat echoes its stdin to its stdout, taking the place of ffmpeg's raw video output.
  options.argv = {"cat"};
  options.stdinMode = platform::StreamMode::Pipe;
  options.stdoutMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  ASSERT_TRUE(started);
  std::shared_ptr<platform::Process> cat(std::move(*started));
  capture::StartFrameReader(recorder, cat);

  struct Step {
    int64_t atMs;
    std::string code;
  };
  // Each picture is reported (a new code, or more than a second later), so
  // the test knows when it was read; which of them act is the point.
  const Step steps[] = {{0, "ORDER-A"},    {1500, "ORDER-A"}, {3000, "ORDER-A"},
                        {5500, "ORDER-A"}, {5600, "ORDER-B"}, {5700, "ORDER-A"}};
  size_t written = 0;
  for (const Step& step : steps) {
    clockMs_ = step.atMs;
    ASSERT_TRUE(cat->WriteStdin(qrFrame(step.code)));
    ++written;
    // Each picture gives one subscriber message, so waiting for it is how the test knows the
    // picture was read before moving the clock.
    ASSERT_EQ(watcher.WaitFor(written).size(), written) << "picture at " << step.atMs << " ms not read";
    EXPECT_EQ(watcher.LastValue(written)["code"], step.code);
  }
  EXPECT_EQ(codes(), (std::vector<std::string>{"loc_p ORDER-A", "loc_p ORDER-A", "loc_p ORDER-B"}));

  // Half a picture and the end of the stream end the reader.
  testing::internal::CaptureStderr();
  // 1000 bytes is far less than one 345600-byte frame. Closing stdin then ends cat's output, so
  // the reader meets the end mid-frame.
  ASSERT_TRUE(cat->WriteStdin(blankFrame().substr(0, 1000)));
  cat->CloseStdin();
  cat->Wait();
  // This gives the reader's thread time to log before the capture of standard error ends.
  std::this_thread::sleep_for(300ms);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[QR-PIPE] Error reading pipe (EOF or incomplete frame)"), std::string::npos) << logged;
  EXPECT_EQ(codes().size(), 3u);
  std::lock_guard lock(recorder->mu);
  // lastDataTime shows that the reader recorded data arriving.
  EXPECT_FALSE(base::IsZero(recorder->lastDataTime));
}

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The webcam worker's uploads: the same reader and code rules; only a station
// whose QR camera it is gets the code, from a task of its own.
TEST_F(ScanLoop, UploadedWebcamPicturesTakeTheSameRoad) {
  // This camera is never put in the store; it is passed straight to HandleWebcamFrame.
  models::Camera cam;
  cam.id = "cam_w";
  cam.name = "Webcam";
  cam.type = "webcam";
  // loc_first has cam_w as its first camera but names another QR camera, so only loc_qr should get
  // the code. This differs from ScanFrame, where the first camera also counts.
  setStations({station("loc_first", true, "cam_other", {"cam_w"}), station("loc_qr", true, "cam_w", {})});
  qrtest::RecordingClient watcher;
  ASSERT_TRUE(qr::handlerQRSub(watcher.transport(), ws::Message{"camera/qr/sub", "cam_w"}));

  const int width = 320;
  const int height = 240;
  const std::string grey =
      qrtest::GreyPicture(width, height, {{BarcodeFormat::QRCode, "ORDER-W1", 80, 40, 160, 160}});
  std::string jpeg;
  ASSERT_TRUE(stbi_write_jpg_to_func(appendBytes, &jpeg, width, height, 1, grey.data(), 90));

  testing::internal::CaptureStderr();
  auto read = qr::HandleWebcamFrame(cam, jpeg);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->text, "ORDER-W1");
  const api::Json value = watcher.LastValue(1);
  EXPECT_EQ(value["code"], "ORDER-W1");
  EXPECT_EQ(value["roi"], nullptr);
  // Points are fractions of the picture. The QR box spans x 80 to 240 of 320, which is 0.25 to
  // 0.75, inside 0.2 to 0.8.
  for (const auto& point : value["points"]) {  // fractions of the uploaded picture
    EXPECT_GT(point["x"].get<double>(), 0.2);
    EXPECT_LT(point["x"].get<double>(), 0.8);
  }
  // The code is handed on from a task of its own, so this polls for up to 50 × 20 ms = 1 s.
  for (int i = 0; i < 50 && codes().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(codes(), std::vector<std::string>{"loc_qr ORDER-W1"});

  // 1.5 s later the label is still in view. Subscribers get a second message, but the code does
  // not act again.
  clockMs_ += 1500;  // still in view
  ASSERT_TRUE(qr::HandleWebcamFrame(cam, jpeg));
  EXPECT_EQ(watcher.WaitFor(2).size(), 2u);
  std::this_thread::sleep_for(100ms);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(codes().size(), 1u);
  // The hook's refusal is logged with its error text and the camera id.
  EXPECT_NE(logged.find(R"([webcam-qr] Failed to orchestrate QR event error="orchestrator refused" cameraID=cam_w)"),
            std::string::npos)
      << logged;

  cam.scanMode = "none";
  // With the scan mode "none", the call refuses before anything is read.
  EXPECT_EQ(qr::HandleWebcamFrame(cam, jpeg).error().message(), "scan mode none");
}

}  // namespace
