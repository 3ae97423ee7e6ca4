// The webcam list and the thumbnail route: real pictures from a live RTSP
// source, the worker engine's listing from a hub client playing the worker
// page, and the capture devices from a device tree of the test's own.

#include <stb/stb_image.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/routes.h"
#include "camera_world.h"
#include "capture/hooks.h"
#include "capture/stream_rules.h"
#include "capture/thumbnails.h"
#include "db/db.h"
#include "fakes/rtsp_source.h"
#include "net/url.h"
#include "store/webcam_engine.h"
#include "support/hub_client.h"
#include "webcam/engine.h"
#include "webcam/supervisor.h"
#include "webcam/webcam.h"
#include "webcam/worker_process.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;
using cameratest::Reply;

// Expected as the list message when no lang is given.
const std::string kViWarning =
    "Lưu ý: Với các dòng Webcam giá rẻ, định danh thiết bị (ID) có thể bị thay đổi nếu bạn cắm sang cổng USB khác. "
    "Hãy cố gắng cắm cố định các cổng USB để đảm bảo ổn định. Nếu dùng nhiều webcam giống nhau, hãy đánh dấu vị trí "
    "đầu cắm USB để tránh nhầm lẫn.";
// Expected as the list message with lang=en.
const std::string kEnWarning =
    "Note: For cheap Webcams, the device identifier (ID) may change if you plug it into a different USB port. Please "
    "try to use fixed USB ports for better stability. If using multiple identical webcams, consider marking the USB "
    "plugs to avoid confusion.";

// The defaulted == lets EXPECT_EQ compare sizes directly.
struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Reads only the image header through stb. Bytes it cannot parse give {0, 0}, so a non-picture
// body fails the comparison rather than the test stopping. The channel count is ignored.
PictureSize jpegSize(const std::string& bytes) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                             &height, &channels)) {
    return {};
  }
  return {width, height};
}

// Builds width*height*3 bytes of 0x80 (three bytes per pixel) and encodes them at quality 80. For
// example, 64x48 gives 9216 bytes. value() throws if encoding fails.
std::string grayJPEG(int width, int height) {
  return capture::EncodeJPEG(std::string(static_cast<size_t>(width * height * 3), '\x80'), width, height, 80).value();
}

// Also lists two fake capture devices per test and clears the address-recovery hook afterward.
class Previews : public CameraRoutesTest {
 protected:
  // The engine holds through every load of the store.
  explicit Previews(const std::string& engine = "ffmpeg") : engine_("KIVANDOR_WEBCAM_ENGINE", engine) {
    // The store's configured engine is set to the same name as the environment variable, so the
    // two never disagree.
    store::setConfiguredWebcamEngine(engine);
  }

  // wide_ keeps the default size (640x360 in these tests) and square_ is 480x480. Both are shared
  // by every test in the suite.
  static void SetUpTestSuite() {
    fakes::RtspSource::Options options;
    options.audio = false;
    wide_ = new fakes::RtspSource(options);
    // Changed only after wide_ is built, so the two sources differ only in size.
    options.width = 480;
    options.height = 480;
    square_ = new fakes::RtspSource(options);
  }
  static void TearDownTestSuite() {
    delete wide_;
    delete square_;
  }
  void SetUp() override {
    ASSERT_TRUE(wide_->ok()) << wide_->error();
    ASSERT_TRUE(square_->ok()) << square_->error();
    // Only "Test Cam" and "Other Cam" pass the device check; neither can actually be opened here.
    cameratest::useCaptureDevices(root_.path(), {"Test Cam", "Other Cam"});
  }
  // The hook set in one test captures that test's locals by reference, so it must not outlive the
  // test.
  void TearDown() override { capture::AddressRecoveryHook = nullptr; }

  // Restores the environment variable when the fixture is destroyed.
  testsupport::ScopedEnv engine_;

  static fakes::RtspSource* wide_;
  static fakes::RtspSource* square_;
};

fakes::RtspSource* Previews::wide_ = nullptr;
fakes::RtspSource* Previews::square_ = nullptr;

// cam_3 holds a non-RTSP path that was stored as is.
TEST_F(Previews, ThumbnailRefusalsOpenNothing) {
  seed({MakeCamera("cam_1", wide_->url("/main")), MakeCamera("cam_3", "/etc/passwd")});
  struct Case {
    std::string query;
    int wantStatus;
    std::string wantMessage;
  };
  // 400 means a bad query, 404 means an unknown camera or unlisted device, and 500 means the input
  // passed but opening failed. The parameters t and role alone do not name a source.
  const Case cases[] = {
      {"", 400, "missing id, rtsp or webcam"},
      {"t=17&role=main", 400, "missing id, rtsp or webcam"},
      {"id=cam_1&rtsp=rtsp://127.0.0.1:1/b", 400, "only one of id, rtsp or webcam should be provided"},
      {"id=cam_1&webcam=Test%20Cam", 400, "only one of id, rtsp or webcam should be provided"},
      {"rtsp=rtsp://127.0.0.1:1/b&webcam=Test%20Cam&id=cam_1", 400, "only one of id, rtsp or webcam should be provided"},
      {"id=cam_9", 404, "camera not found"},
      // Only RTSP addresses reach FFmpeg.
      {"rtsp=file:///etc/passwd", 400, "rtsp must be an rtsp:// or rtsps:// address"},
      {"rtsp=/etc/passwd", 400, "rtsp must be an rtsp:// or rtsps:// address"},
      {"rtsp=http://127.0.0.1:1/a", 400, "rtsp must be an rtsp:// or rtsps:// address"},
      {"rtsp=-i", 400, "rtsp must be an rtsp:// or rtsps:// address"},
      // Only listed capture devices are opened.
      {"webcam=/etc/passwd", 404, "webcam device not found"},
      {"webcam=/dev/video0", 404, "webcam device not found"},
      {"webcam=video%3DNo%20Such%20Cam", 404, "webcam device not found"},
      {"webcam=video%3DTest%20Cam%3Aaudio%3Dmic", 404, "webcam device not found"},
      {"webcam=webview2%3Aabc", 404, "webcam device not found"},
      // A stored camera from before addresses were checked is not opened either.
      {"id=cam_3", 500, "stream address is not an rtsp:// or rtsps:// address"},
      // What passes is tried: an RTSP address that nothing answers, a listed
      // device that cannot be opened on this machine.
      {"rtsp=rtsp://127.0.0.1:1/b", 500, "Camera is offline or connection failed"},
      {"webcam=video%3DTest%20Cam", 500, "Camera/Device not found: video=Test Cam"},
      {"webcam=Other%20Cam", 500, "Camera/Device not found: video=Other Cam"},
  };
  // Every refusal carries the code "ERROR", whatever its status.
  for (const auto& c : cases) {
    auto reply = get("/api/camera/thumbnail?" + c.query);
    EXPECT_EQ(reply.status, c.wantStatus) << c.query;
    EXPECT_EQ(reply.code(), "ERROR") << c.query;
    EXPECT_EQ(reply.message(), c.wantMessage) << c.query;
  }
}

// cam_1 has a wide main stream and a square sub stream; cam_2 has only a square main stream.
TEST_F(Previews, ThumbnailShowsTheStreamOfTheRole) {
  models::Camera both = MakeCamera("cam_1", wide_->url("/main"));
  both.substream = square_->url("/main");
  seed({both, MakeCamera("cam_2", square_->url("/main"))});
  struct Case {
    std::string query;
    PictureSize want;
  };
  // The 480x480 source comes back as 640x640 and the 640x360 one as 640x360, so the role can be
  // told from the picture's shape.
  const Case cases[] = {
      {"id=cam_1", {640, 640}},            // the sub stream by default
      {"id=cam_1&role=main&t=5", {640, 360}},
      {"id=cam_2&role=sub", {640, 640}},   // no sub stream: the main one
      // An address sent unescaped with a query of its own is put together again.
      {"rtsp=" + wide_->url("/main") + "?channel=1&subtype=0", {640, 360}},
  };
  for (const auto& c : cases) {
    // Compared later at whole-second precision, because the date header may carry no fraction of a
    // second.
    const auto before = base::Now();
    // An explicit 30s timeout gives a live capture time to finish.
    const auto reply = testsupport::Request(port(), "GET", "/api/camera/thumbnail?" + c.query, {}, "", 30s);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    EXPECT_EQ(jpegSize(reply.body), c.want) << c.query;
    EXPECT_EQ(reply.header("Content-Type"), "image/jpeg") << c.query;
    EXPECT_EQ(reply.header("X-Thumbnail-Source"), "live") << c.query;
    EXPECT_EQ(reply.header("X-Camera-Type"), "rtsp") << c.query;
    EXPECT_EQ(reply.header("X-Camera-Ip"), "127.0.0.1") << c.query;
    // Each live thumbnail may be cached for 5 seconds.
    EXPECT_EQ(reply.header("Cache-Control"), "public, max-age=5") << c.query;
    auto date = base::ParseRFC3339(reply.header("X-Thumbnail-Date"));
    ASSERT_TRUE(date) << reply.header("X-Thumbnail-Date");
    EXPECT_GE(*date, base::Time::FromUnix(before.UnixSeconds())) << c.query;
  }
}

// When a camera with a serial number does not answer, the recovery hook may give it a new address,
// and the thumbnail is then tried again.
TEST_F(Previews, AnOfflineDahuaCameraIsLookedForAtItsNewAddress) {
  // The camera moved from 127.0.0.9 to 127.0.0.1 (where the source listens).
  models::Camera moved = MakeCamera("cam_d", wide_->url("/main"));
  // Replaces the 9-character host with an address the source does not listen on.
  moved.mainstream.replace(moved.mainstream.find("127.0.0.1"), 9, "127.0.0.9");
  moved.substream = moved.mainstream;
  // Only cam_d has a serial number; cam_e has none, so it is never searched for.
  moved.serialNumber = "SN-42";
  models::Camera anonymous = MakeCamera("cam_e", "rtsp://127.0.0.9:1/main");
  seed({moved, anonymous});

  // Atomic because the hook runs inside the server's handling of the request.
  std::atomic<int> searches = 0;
  // Rewrites both stored addresses of the camera to the source's host and saves them. The lambda
  // reports true only when the camera is found, and the hook returns what store::Update returns.
  capture::AddressRecoveryHook = [&](const models::Camera& camera) {
    ++searches;
    EXPECT_EQ(camera.id, "cam_d");
    return store::Update([&](store::Config& config) {
      for (auto& stored : config.Cameras) {
        if (stored.id != camera.id) continue;
        stored.mainstream = capture::replaceRTSPHostname(stored.mainstream, "127.0.0.1").value();
        stored.substream = capture::replaceRTSPHostname(stored.substream, "127.0.0.1").value();
        EXPECT_TRUE(db::SaveCamera(stored));
        return true;
      }
      return false;
    });
  };

  // Succeeds only if the route retried after the hook moved the camera.
  auto found = get("/api/camera/thumbnail?id=cam_d&role=main");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(jpegSize(found.body), (PictureSize{640, 360}));
  // The new address is kept in the stored configuration, not only used for this one request.
  for (const auto& camera : storedCameras()) {
    if (camera.id == "cam_d") {
      EXPECT_EQ(camera.mainstream, wide_->url("/main"));
    }
  }

  // Without serial number or MAC address there is nothing to look for; an
  // address that is no stored camera is not looked for either.
  EXPECT_EQ(get("/api/camera/thumbnail?id=cam_e").message(), "Camera is offline or connection failed");
  // An address sent directly is no stored camera, so the hook is not called, and the count stays
  // 1.
  EXPECT_EQ(get("/api/camera/thumbnail?rtsp=rtsp://127.0.0.9:1/x").status, 500);
  EXPECT_EQ(searches.load(), 1);
}

// A device is marked "exists" when a stored webcam camera has its value. The thumbnail URL is
// form-encoded, so "=" becomes %3D and a space becomes "+".
TEST_F(Previews, WebcamsOfTheCaptureDevicesAreMarkedByTheStoredCameras) {
  seed({MakeCamera("cam_1", "video=Test Cam", "webcam")});
  auto reply = get("/api/camera/list-webcams");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.data()["message"], kViWarning);
  EXPECT_EQ(api::EncodeJSON(reply.data()["webcams"]),
            R"([{"name":"Test Cam","value":"video=Test Cam","thumbnailUrl":"/api/camera/thumbnail?webcam=video%3DTest+Cam",)"
            R"("isBusy":false,"exists":true},{"name":"Other Cam","value":"video=Other Cam",)"
            R"("thumbnailUrl":"/api/camera/thumbnail?webcam=video%3DOther+Cam","isBusy":false,"exists":false}])");
  EXPECT_EQ(get("/api/camera/list-webcams?lang=en").data()["message"], kEnWarning);
}

// The worker engine: the hub, the worker protocol and a client playing the
// worker page. The worker program itself is never found.
class WorkerPreviews : public Previews {
 protected:
  // Runs the same fixture with the worker engine.
  WorkerPreviews() : Previews("webview2") {}

  void SetUp() override {
    Previews::SetUp();
    // A function-local static runs the handler registration and both Init calls once per test
    // program, however many WorkerPreviews tests run.
    static const bool registered = [] {
      // Echoes the message's value back as "test/pong".
      ws::HandleFunc("test/ping", [](const std::shared_ptr<ws::Transport>& t, const ws::Message& m) -> base::Status {
        t->Write(ws::Message{"test/pong", m.value});
        return base::Ok();
      });
      ws::Init();
      webcam::Init();
      return true;
    }();
    (void)registered;
    // Points the worker at port 1 and at a program path under root_ that is never found, so only
    // the hub client can act as the worker.
    webcam::SetWorkerProcessSettings({"http://127.0.0.1:1", {(root_.path() / "no-worker").string()}});
  }
  void TearDown() override {
    // The worker page is dropped before the base teardown, so the next test starts without one.
    webcam::disconnectWorker(nullptr, "test ended");
    Previews::TearDown();
  }

  // Registers a hub client as the worker page.
  std::unique_ptr<testsupport::HubClient> registeredPage() {
    // Connects a hub client to the server's port.
    auto page = std::make_unique<testsupport::HubClient>(port());
    // The token comes from WorkerToken(). The protocol version and capability are the values this
    // test registers with.
    page->Send(ws::Message{"webcam-worker/register", api::Json{{"workerId", "page-1"},
                                                                {"token", webcam::WorkerToken()},
                                                                {"protocolVersion", 1},
                                                                {"capabilities", {"camera-control-v1"}}}});
    // Waits for the acknowledgement so that later commands are routed to this page.
    EXPECT_EQ(page->NextOfType("webcam-worker/registered").type, "webcam-worker/registered");
    return page;
  }

  // The webcam list while the page answers its "list-devices" command with
  // the given result.
  Reply listAnsweredWith(testsupport::HubClient& page, bool ok, const std::string& error, const api::Json& data) {
    // get() blocks until the page answers, so it runs on another thread while this one plays the
    // page.
    auto listing = std::async(std::launch::async, [&] { return get("/api/camera/list-webcams?lang=en"); });
    const ws::Message command = page.NextOfType("webcam-worker/command");
    EXPECT_EQ(command.value.value("action", ""), "list-devices");
    // The requestId is echoed so the server can match the result to its command.
    api::Json result{{"requestId", command.value.value("requestId", "")}, {"ok", ok}};
    if (!error.empty()) result["error"] = error;
    if (!data.is_null()) result["data"] = data;
    page.Send(ws::Message{"webcam-worker/result", result});
    return listing.get();
  }
};

// Nothing registers as the worker, so after the 300ms deadline the list fails with 503 rather than
// hanging.
TEST_F(WorkerPreviews, AWorkerThatNeverRegistersAnswers503AtTheDeadline) {
  camera::SetWebcamListDeadline(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto reply = get("/api/camera/list-webcams");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.code(), "ERROR");
  EXPECT_EQ(reply.message(), "webview2 webcam worker is not available");
  // Well under 5s, which shows the short deadline was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WorkerPreviews, TheWorkersDevicesAreListedAndPreviewed) {
  // A stored camera holds dev-b under the "webview2:" prefix.
  seed({MakeCamera("cam_7", "webview2:dev-b", "webcam")});
  auto page = registeredPage();

  struct Failure {
    bool ok;
    std::string error;
    api::Json data;
    int wantStatus;
    std::string wantMessage;  // empty: any decoder text
  };
  // An error from the page is passed through. A failure without text gets a generic message. A
  // non-array result, or a device whose name is a number, is a decoding error with 500.
  const Failure failures[] = {
      {false, "NotAllowedError: Permission denied", nullptr, 503, "NotAllowedError: Permission denied"},
      {false, "", nullptr, 503, "webcam worker command failed"},
      {true, "", api::Json{{"devices", 2}}, 500, ""},
      {true, "", api::Json::array({{{"name", 7}}}), 500, ""},
  };
  // Each iteration sends one list command, and listAnsweredWith consumes it, so the cases stay in
  // step.
  for (const auto& f : failures) {
    auto reply = listAnsweredWith(*page, f.ok, f.error, f.data);
    EXPECT_EQ(reply.status, f.wantStatus) << reply.body;
    EXPECT_EQ(reply.code(), "ERROR");
    if (!f.wantMessage.empty()) {
      EXPECT_EQ(reply.message(), f.wantMessage);
    } else {
      EXPECT_FALSE(reply.message().empty()) << reply.body;
    }
  }

  // A 64x48 gray picture serves as dev-a's listed thumbnail.
  const std::string preview = grayJPEG(64, 48);
  // dev-b has no thumbnail and is busy for cam_7.
  const api::Json devices = api::Json::array({
      {{"name", "Desk Cam"}, {"deviceId", "dev-a"}, {"thumbnailUrl", capture::JPEGDataURL(preview)}, {"isBusy", false}},
      {{"name", "Side Cam"}, {"deviceId", "dev-b"}, {"thumbnailUrl", ""}, {"isBusy", true},
       {"busyByCameraId", "cam_7"}},
  });
  auto reply = listAnsweredWith(*page, true, "", devices);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.data()["message"], kEnWarning);
  // Each value is "webview2:" plus the device id. dev-b "exists" because cam_7 stores it, and the
  // data URL is passed through unchanged.
  EXPECT_EQ(api::EncodeJSON(reply.data()["webcams"]),
            R"([{"name":"Desk Cam","value":"webview2:dev-a","thumbnailUrl":")" + capture::JPEGDataURL(preview) +
                R"(","isBusy":false,"exists":false},{"name":"Side Cam","value":"webview2:dev-b","thumbnailUrl":"",)"
                R"("isBusy":true,"exists":true}])");

  // The preview is the listed device's picture; a device without one shows
  // the placeholder, which has no time. Only listed devices are shown.
  auto desk = testsupport::Request(port(), "GET", "/api/camera/thumbnail?webcam=webview2%3Adev-a", {}, "", 30s);
  ASSERT_EQ(desk.status, 200) << desk.body;
  EXPECT_EQ(desk.body, preview);
  EXPECT_EQ(desk.header("X-Thumbnail-Source"), "standby");
  EXPECT_EQ(desk.header("X-Camera-Type"), "webcam");
  EXPECT_EQ(desk.headerCount("X-Camera-Ip"), 0u);
  EXPECT_EQ(desk.headerCount("X-Thumbnail-Date"), 1u);

  // Without a listed picture the placeholder is sent at 320x180, with no date header.
  auto side = testsupport::Request(port(), "GET", "/api/camera/thumbnail?webcam=webview2%3Adev-b", {}, "", 30s);
  ASSERT_EQ(side.status, 200) << side.body;
  EXPECT_EQ(jpegSize(side.body), (PictureSize{320, 180}));
  EXPECT_EQ(side.headerCount("X-Thumbnail-Date"), 0u);

  // Only devices from the worker's listing count. dev-c is not listed, and under this engine the
  // capture device "Test Cam" is not listed either.
  EXPECT_EQ(get("/api/camera/thumbnail?webcam=webview2%3Adev-c").status, 404);
  EXPECT_EQ(get("/api/camera/thumbnail?webcam=video%3DTest%20Cam").status, 404);
}

}  // namespace
