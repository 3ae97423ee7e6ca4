// Stream registration against the stand-in streaming server over real HTTP.


#include <gtest/gtest.h>

#include "capture/command_lines.h"
#include "capture/recorder_settings.h"
#include "capture/stream_registration.h"
#include "fakes/streaming_server.h"
#include "store/store.h"
#include "store/webcam_engine.h"

namespace {

using namespace std::chrono_literals;

models::Camera makeCamera(const std::string& id, const std::string& type, const std::string& main,
                          const std::string& sub = "") {
  models::Camera camera;
  camera.id = id;
  camera.name = id;
  camera.type = type;
  camera.mainstream = main;
  camera.substream = sub;
  return camera;
}

class StreamRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    capture::RecorderDeps deps = capture::DefaultRecorderDeps();
    deps.streamingServerURL = server_.url();
    capture::SetRecorderDeps(deps);
    capture::RecorderTimings timings;
    timings.streamRequestTimeout = 500ms;
    capture::SetRecorderTimings(timings);
    store::setConfiguredWebcamEngine("ffmpeg");
  }
  void TearDown() override { setCameras({}); }

  static void setCameras(std::vector<models::Camera> cameras) {
    store::Update([&](store::Config& config) {
      config.Cameras = std::move(cameras);
    });
  }

  fakes::FakeStreamingServer server_{0};
};

TEST_F(StreamRegistration, RTSPCameraRegistersSubAndMainStreams) {
  const std::string main = "rtsp://admin:p w@10.0.0.5:554/cam/realmonitor?channel=1&subtype=0";
  setCameras({makeCamera("cam_1", "rtsp", main), makeCamera("cam_2", "rtsp", "rtsp://10.0.0.6/main", "rtsp://10.0.0.6/sub")});

  capture::syncGo2rtcStream("cam_1", true);
  capture::syncGo2rtcStream("cam_2", true);
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 4u);
  // Without a sub stream both names carry the main stream.
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].name, "cam_1");
  EXPECT_EQ(got[0].src, main);
  EXPECT_EQ(got[1].name, "cam_1_mainstream");
  EXPECT_EQ(got[1].src, main);
  // "?", "&", "=" and blanks travel escaped inside src.
  EXPECT_EQ(got[0].rawQuery,
            "name=cam_1&src=rtsp%3A%2F%2Fadmin%3Ap+w%4010.0.0.5%3A554%2Fcam%2Frealmonitor%3Fchannel%3D1%26subtype%3D0");
  EXPECT_EQ(got[2].src, "rtsp://10.0.0.6/sub");
  EXPECT_EQ(got[3].name, "cam_2_mainstream");
  EXPECT_EQ(got[3].src, "rtsp://10.0.0.6/main");
}

TEST_F(StreamRegistration, AnAddressCarryingOptionsIsNeverHandedOver) {
  // Stored before such addresses were refused when saved.
  setCameras({makeCamera("cam_1", "rtsp", "rtsp://10.0.0.5/x#exec:/bin/sh"),
              makeCamera("cam_2", "rtsp", "rtsp://10.0.0.6/main", "rtsp://10.0.0.6/sub\nexec:/bin/sh"),
              makeCamera("cam_3", "rtsp", "rtsp://10.0.0.7/main")});
  for (const char* id : {"cam_1", "cam_2", "cam_3"}) capture::syncGo2rtcStream(id, true);
  const auto got = server_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "cam_3");
  EXPECT_EQ(got[1].name, "cam_3_mainstream");
}

TEST_F(StreamRegistration, RemovalSendsBothDeletesEvenForACameraAlreadyGone) {
  capture::syncGo2rtcStream("cam_9", false);
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].name, "cam_9");
  EXPECT_EQ(got[0].rawQuery, "name=cam_9");
  EXPECT_EQ(got[1].name, "cam_9_mainstream");
}

TEST_F(StreamRegistration, WebcamsRegisterOnlyUnderTheFFmpegEngine) {
  setCameras({makeCamera("cam_3", "webcam", "USB Camera"), makeCamera("cam_4", "rtsp", "rtsp://10.0.0.7/main"),
              makeCamera("cam_5", "other", "x")});
  capture::syncGo2rtcStream("cam_3", true);
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src,
            "ffmpeg:udp://127.0.0.1:" + std::to_string(capture::WebcamStreamPort("cam_3")) + "?pkt_size=1316");

  store::setConfiguredWebcamEngine("webview2");
  capture::syncGo2rtcStream("cam_3", true);
  capture::syncGo2rtcStream("cam_5", true);
  capture::syncGo2rtcStream("cam_unknown", true);
  capture::SyncAllGo2rtcStreams();
  ASSERT_TRUE(server_.WaitForRequests(3, 5s));
  std::this_thread::sleep_for(300ms);
  got = server_.requests();
  ASSERT_EQ(got.size(), 3u);  // only cam_4's two streams came after the first
  for (size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(got[i].name.starts_with("cam_4")) << got[i].name;
}

TEST_F(StreamRegistration, QueuedChangesOfACameraArriveInOrderAndFolded) {
  setCameras({makeCamera("cam_1", "rtsp", "rtsp://10.0.0.5/main")});
  server_.SetReplyDelay(200ms, "DELETE");
  // Start, stop, restart, stop, restart in quick succession: whatever waits
  // behind a slow request is folded, and the last wish wins.
  for (bool add : {true, false, true, false, true}) capture::QueueStreamSync("cam_1", add);
  ASSERT_TRUE(server_.WaitForRequests(4, 3s));
  std::this_thread::sleep_for(600ms);
  const auto got = server_.requests();
  ASSERT_LE(got.size(), 6u);
  EXPECT_EQ(got.back().method, "PUT");
  EXPECT_EQ(got[got.size() - 3].method, "DELETE");
  const std::vector<std::pair<std::string, std::string>> want = {{"cam_1", "rtsp://10.0.0.5/main"},
                                                                  {"cam_1_mainstream", "rtsp://10.0.0.5/main"}};
  EXPECT_EQ(server_.streams(), want);
}

TEST_F(StreamRegistration, AServerThatDoesNotAnswerCostsAtMostTheRequestLimit) {
  setCameras({makeCamera("cam_1", "rtsp", "rtsp://10.0.0.5/main")});
  server_.SetReplyDelay(3s);
  const auto started = std::chrono::steady_clock::now();
  capture::syncGo2rtcStream("cam_1", true);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2s);  // two requests of at most 500 ms each
  EXPECT_GE(took, 900ms);
}

}  // namespace
