// Camera health, thumbnails and probes with real ffmpeg and ffprobe against
// the live RTSP source.

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <filesystem>

#include "app/app.h"
#include "base/base64.h"
#include "capture/health.h"
#include "capture/hooks.h"
#include "capture/stream_probe.h"
#include "capture/thumbnails.h"
#include "db/db.h"
#include "fakes/rtsp_source.h"
#include "store/store.h"
#include "store/webcam_engine.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Tests the capture layer against a local fake RTSP source: camera health for live, unplugged and
// unreachable streams, key-frame interval and audio probes, thumbnails built from raw frames and
// browser previews, webcam standby, and MAC lookup from an ARP table. The fixture points the data
// and libs directories at a temporary directory, so stored thumbnails land under its
// data/thumbnails folder. `decodePicture` turns a returned data URL back into its size and middle
// pixel so the tests can check the actual picture. Within a test, steps depend on earlier ones,
// such as a live probe storing the thumbnail that a later offline call reads back.
struct Picture {
  int width = 0;
  int height = 0;
  unsigned char r = 0, g = 0, b = 0;  // the middle pixel
};

// Decodes a JPEG data URL; width 0 when it is none.
Picture decodePicture(const std::string& dataURL) {
  Picture picture;
  // A string without the JPEG data URL prefix gives a Picture with width 0.
  if (!dataURL.starts_with(capture::kJPEGDataURLPrefix)) return picture;
  auto jpeg = base::Base64Decode(std::string_view(dataURL).substr(capture::kJPEGDataURLPrefix.size()));
  // Base64 that fails to decode, or bytes without the JPEG start-of-image marker, also give width
  // 0.
  if (!jpeg || !jpeg->starts_with("\xff\xd8")) return picture;
  int channels = 0;
  // Asking for 3 channels makes stb return packed RGB whatever the source had; `channels` only
  // receives the original count.
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg->data()),
                                                static_cast<int>(jpeg->size()), &picture.width, &picture.height,
                                                &channels, 3);
  // Returns a fresh Picture so that width is 0 even if stb wrote the size before failing.
  if (pixels == nullptr) return {};
  // Byte offset of the middle pixel in row-major RGB; for 640x360 it is (180*640+320)*3 = 346560.
  const size_t middle = (static_cast<size_t>(picture.height / 2) * picture.width + picture.width / 2) * 3;
  picture.r = pixels[middle];
  picture.g = pixels[middle + 1];
  picture.b = pixels[middle + 2];
  stbi_image_free(pixels);
  return picture;
}

// Returns the first port from 47000 to 47099 with nothing listening, so connections to it fail at
// once; otherwise 9.
int closedPort() {
  for (int port = 47000; port < 47100; ++port) {
    if (!testsupport::PortOpen(port)) return port;
  }
  return 9;
}

class Health : public ::testing::Test {
 protected:
  // Runs before each test, so the ffmpeg engine is back in place even after a test switches to
  // webview2.
  void SetUp() override {
    app::SetActiveFFmpegBinary(app::kFFmpegBinary);
    store::setConfiguredWebcamEngine("ffmpeg");
  }

  // Declared before `data_` and `libs_` because members are built in declaration order and both
  // initializers read `dir_`.
  testsupport::TempDir dir_;
  ScopedEnv data_{"KIVANDOR_DATA_DIR", (dir_ / "data").string()};
  // Destroyed in reverse order, before `dir_`.
  ScopedEnv libs_{"KIVANDOR_LIBS_DIR", (dir_ / "libs").string()};  // empty: the tools on PATH serve
};

TEST_F(Health, ALiveCameraThenTheSameCameraGoneThenOneThatNeverAnswered) {
  fakes::RtspSource source;
  ASSERT_TRUE(source.ok()) << source.error();
  const models::Camera camera = capturetest::RTSPCamera("cam_1", source.url("/main", "admin:secret"));

  // This live probe also writes the thumbnail file that the unplugged case below reads back.
  auto live = capture::GetCameraHealth(camera, "main");
  EXPECT_TRUE(live.isOnline) << live.error;
  EXPECT_FALSE(live.isBusy);
  EXPECT_EQ(live.source, "live");
  EXPECT_EQ(live.videoCodec, "h264");
  EXPECT_EQ(live.width, 640);
  EXPECT_EQ(live.height, 360);
  EXPECT_EQ(live.error, "");
  EXPECT_EQ(live.rtsp, camera.mainstream);
  EXPECT_TRUE(live.thumbnailUrl.starts_with("/api/camera/thumbnail?id=cam_1&role=main&t=")) << live.thumbnailUrl;
  // The thumbnail must have been taken within the last 15 seconds.
  EXPECT_LT(base::Now() - live.thumbnailTime, 15s);
  const Picture picture = decodePicture(live.thumbnail);
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 360);
  // Kept on disk under a name that does not give the address away.
  const fs::path stored = capture::getThumbnailPath(camera.mainstream);
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(stored.parent_path(), dir_ / "data" / "thumbnails");
  // The file name must not contain the password from the URL's credentials.
  EXPECT_EQ(stored.filename().string().find("secret"), std::string::npos);

  // The sub stream is examined for "sub" when there is one.
  models::Camera withSub = camera;
  withSub.substream = source.url("/sub");
  auto sub = capture::GetCameraHealth(withSub, "sub");
  EXPECT_EQ(sub.rtsp, withSub.substream);
  // A width of 320 rather than 640 shows that the sub stream URL was the one probed.
  EXPECT_EQ(sub.width, 320);

  // Unplugged: the stored picture, offline, no error.
  source.Kill();
  // With the source gone, the picture stored during the live probe is returned with source "disk"
  // and no error.
  auto gone = capture::GetCameraHealth(camera, "main");
  EXPECT_FALSE(gone.isOnline);
  EXPECT_EQ(gone.source, "disk");
  EXPECT_EQ(gone.error, "");
  EXPECT_EQ(decodePicture(gone.thumbnail).width, 640);

  // Never answered: offline with the reason.
  const std::string closed = "rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/main";
  auto offline = capture::GetCameraHealth(capturetest::RTSPCamera("cam_2", closed), "main");
  EXPECT_FALSE(offline.isOnline);
  EXPECT_FALSE(offline.isBusy);
  EXPECT_EQ(offline.error, "Camera is offline or connection failed");
  EXPECT_EQ(offline.source, "");
  EXPECT_EQ(offline.thumbnail, "");

  // An address that is not a camera yet gets the thumbnail address of the
  // source itself.
  models::Camera bare = capturetest::RTSPCamera("", closed + "?channel=1");
  // The second call only builds the failure message.
  EXPECT_TRUE(capture::GetCameraHealth(bare, "sub").thumbnailUrl.starts_with(
      "/api/camera/thumbnail?rtsp=rtsp%3A%2F%2F127.0.0.1%3A"))
      << capture::GetCameraHealth(bare, "sub").thumbnailUrl;
}

TEST_F(Health, KeyFrameIntervalAndAudioOfAStream) {
  fakes::RtspSource::Options options;
  options.keyframeSeconds = 2;
  fakes::RtspSource withAudio(options);
  // Changed only after `withAudio` is built, so `withAudio` keeps the default audio and `silent`
  // gets no audio with the same 2-second key-frame interval.
  options.audio = false;
  fakes::RtspSource silent(options);
  ASSERT_TRUE(withAudio.ok() && silent.ok()) << withAudio.error() << silent.error();

  auto gop = capture::CalculateGOP(capturetest::RTSPCamera("cam_1", withAudio.url()));
  ASSERT_TRUE(gop) << gop.error().message();
  // Allows 0.15 s of measurement slack around the configured interval.
  EXPECT_NEAR(*gop, 2.0, 0.15);

  const std::string closed = "rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/main";
  // An unreachable stream yields the value 0.0, not an error; `value_or(-1)` would show -1 if an
  // error came back.
  EXPECT_EQ(capture::CalculateGOP(capturetest::RTSPCamera("cam_2", closed)).value_or(-1), 0.0);
  models::Camera webcam = capturetest::RTSPCamera("cam_3", "USB Camera");
  webcam.type = "webcam";
  // A webcam is not probed and also gives 0.0.
  EXPECT_EQ(capture::CalculateGOP(webcam).value_or(-1), 0.0);

  EXPECT_TRUE(capture::CheckRTSPAudio(withAudio.url()));
  EXPECT_FALSE(capture::CheckRTSPAudio(silent.url()));
  EXPECT_FALSE(capture::CheckRTSPAudio(closed));
}

TEST_F(Health, PicturesFromRawFramesPreviewsAndThePlaceholder) {
  // A mid-grey frame with a strong red tint (Cr high).
  const int width = 640, height = 360;
  // A planar 4:2:0 frame: a 640*360 = 230400-byte Y plane, then Cb and Cr planes of 57600 bytes
  // each, 345600 bytes in all.
  std::string frame(width * height, static_cast<char>(128));
  frame += std::string(width * height / 4, static_cast<char>(128));  // Cb
  frame += std::string(width * height / 4, static_cast<char>(220));  // Cr
  // One byte short of the full frame is rejected, and nothing is cached.
  capture::UpdateThumbnailFromYUV("cam_1", width, height, std::string_view(frame).substr(0, frame.size() - 1));
  EXPECT_EQ(capture::cachedThumbnailForCameraOrSource("cam_1", "", "main").data, "") << "a short frame was taken";

  capture::UpdateThumbnailFromYUV("cam_1", width, height, frame);
  // A frame stored under the camera id serves both roles.
  for (const char* role : {"main", "sub"}) {
    const Picture picture = decodePicture(capture::cachedThumbnailForCameraOrSource("cam_1", "", role).data);
    EXPECT_EQ(picture.width, width);
    // Matches full-range BT.601 for Y=128, Cb=128, Cr=220: R = 128+1.402*92 ≈ 257, clamped to 255;
    // G ≈ 128-0.714*92 ≈ 62; B = 128.
    EXPECT_NEAR(picture.r, 255, 8);
    EXPECT_NEAR(picture.g, 62, 8);
    EXPECT_NEAR(picture.b, 128, 8);
  }
  EXPECT_TRUE(fs::exists(capture::getThumbnailPath("cam_1")));

  // A browser preview: kept under the source when its Base64 decodes.
  const std::string preview = capture::getDefaultPlaceholderThumbnail();
  // A preview whose Base64 does not decode is dropped, so the lookup below finds nothing.
  capture::cacheWebcamPreview("webview2:abc", "data:image/jpeg;base64,not base64!");
  // cam_9 has no picture of its own, so the lookup falls back to the source key.
  EXPECT_EQ(capture::cachedThumbnailForCameraOrSource("cam_9", "webview2:abc", "sub").data, "");
  capture::cacheWebcamPreview("webview2:abc", preview);
  EXPECT_EQ(capture::cachedThumbnailForCameraOrSource("cam_9", "webview2:abc", "sub").data, preview);
  // The file on disk holds the decoded JPEG bytes, not the data URL.
  EXPECT_EQ(testsupport::ReadFile(capture::getThumbnailPath("webview2:abc")), *capture::decodeBase64Image(preview));
  // Input without a comma separating header and payload is refused.
  EXPECT_EQ(capture::decodeBase64Image("no comma").error().message(), "invalid base64 format");

  const Picture placeholder = decodePicture(preview);
  EXPECT_EQ(placeholder.width, 320);
  EXPECT_EQ(placeholder.height, 180);
  EXPECT_NEAR(placeholder.r, 15, 4);
  EXPECT_NEAR(placeholder.g, 23, 4);
  EXPECT_NEAR(placeholder.b, 42, 4);
  // Both calls return the same object, so the placeholder is built once and shared.
  EXPECT_EQ(&capture::getDefaultPlaceholderThumbnail(), &capture::getDefaultPlaceholderThumbnail());
}

TEST_F(Health, ABrowserEngineWebcamThatIsNotRunningIsOnStandby) {
  store::setConfiguredWebcamEngine("webview2");
  models::Camera camera = capturetest::RTSPCamera("cam_5", "webview2:device-1");
  camera.type = "webcam";
  // With webview2 as engine and no worker hook set, the webcam is offline on standby with the
  // placeholder and a zero time.
  auto standby = capture::GetCameraHealth(camera, "main");
  EXPECT_FALSE(standby.isOnline);
  EXPECT_EQ(standby.source, "standby");
  EXPECT_EQ(standby.videoCodec, "browser");
  EXPECT_EQ(standby.thumbnail, capture::getDefaultPlaceholderThumbnail());
  EXPECT_TRUE(base::IsZero(standby.thumbnailTime));

  // The hook reports a running worker, which together with the cached preview makes the camera
  // online and sets a thumbnail time.
  capture::WebcamWorkerAvailableHook = [] { return true; };
  capture::cacheWebcamPreview("webview2:device-1", capture::getDefaultPlaceholderThumbnail());
  auto available = capture::GetCameraHealth(camera, "main");
  // Cleared right away so later tests see no hook.
  capture::WebcamWorkerAvailableHook = nullptr;
  EXPECT_TRUE(available.isOnline);
  EXPECT_EQ(available.source, "standby");
  EXPECT_FALSE(base::IsZero(available.thumbnailTime));
}

TEST_F(Health, MACAddressesFromTheARPTable) {
  testsupport::WriteFile(dir_ / "arp",
                         "IP address       HW type     Flags       HW address            Mask     Device\n"
                         "192.168.1.20     0x1         0x2         0:1B:2c:3d:4e:5f      *        eth0\n"
                         "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                         "192.168.1.2      0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n");
  const std::string table = (dir_ / "arp").string();
  // Entries are matched on the whole IP, so .2 does not hit .20; the MAC comes back lower-case
  // with dashes and each part padded to two digits, so "0" becomes "00".
  EXPECT_EQ(capture::FindMACByIP("192.168.1.20", table).value_or(""), "00-1b-2c-3d-4e-5f");
  EXPECT_EQ(capture::FindMACByIP("192.168.1.2", table).value_or(""), "aa-bb-cc-dd-ee-01");
  // The entry with flags 0x0 and an all-zero address counts as not found.
  EXPECT_EQ(capture::FindMACByIP("192.168.1.21", table).error().message(), "IP 192.168.1.21 not found in ARP table");
  EXPECT_EQ(capture::FindMACByIP("192.168.1.200", table).error().message(), "IP 192.168.1.200 not found in ARP table");
  EXPECT_EQ(capture::FindMACByIP("", table).error().message(), "empty IP address");
  // An unreadable table file is an error.
  EXPECT_FALSE(capture::FindMACByIP("192.168.1.20", (dir_ / "missing").string()));

  ASSERT_TRUE(db::InitAt(dir_ / "db"));
  models::Camera learner = capturetest::RTSPCamera("cam_1", "rtsp://192.168.1.20/main");
  models::Camera known = capturetest::RTSPCamera("cam_2", "rtsp://192.168.1.2/main");
  known.mac = "aa-bb-cc-dd-ee-01";
  capturetest::SetCameras({learner, known});
  // cam_1 had no MAC and takes the new one; cam_2 already has one, which is kept.
  capture::updateCameraMAC("cam_1", "00-1b-2c-3d-4e-5f");
  capture::updateCameraMAC("cam_2", "11-22-33-44-55-66");
  EXPECT_EQ(store::GetCameraByID("cam_1")->mac, "00-1b-2c-3d-4e-5f");
  EXPECT_EQ(store::GetCameraByID("cam_2")->mac, "aa-bb-cc-dd-ee-01");
  auto saved = db::GetAllCameras();
  ASSERT_TRUE(saved);
  // Only cam_1 was written to the database.
  ASSERT_EQ(saved->size(), 1u);  // only the camera that changed was written
  EXPECT_EQ((*saved)[0].id, "cam_1");
  EXPECT_EQ((*saved)[0].mac, "00-1b-2c-3d-4e-5f");
  // Closing the database and clearing the cameras leaves later tests with an empty store.
  db::Close();
  capturetest::SetCameras({});
}

}  // namespace
