#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera_rules.h"
#include "camera/route_seams.h"
#include "camera_world.h"
#include "fakes/rtsp_source.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;
using cameratest::MakeStation;

// Streams on a closed loopback port: anything that probes them in the
// background fails at once.
const std::string kMain1 = "rtsp://127.0.0.1:1/cam1";
const std::string kMain3 = "rtsp://user:pw@Cam-Host:1/live?a=1&b=2";

class CameraSave : public CameraRoutesTest {
 protected:
  CameraSave() {
    models::Camera cam1 = MakeCamera("cam_1", kMain1);
    cam1.mac = "aa:bb:cc:dd:ee:ff";
    models::Camera cam2 = MakeCamera("cam_2", "video=Cam A", "webcam");
    cam2.capabilities = std::vector<models::CameraCapability>{{"mjpeg", 1280, 720, 5, 30, 15, true},
                                                               {"yuyv422", 640, 480, 5, 30, 30, false}};
    cam2.selectedCapability = cam2.capabilities[0];
    models::Camera cam3 = MakeCamera("cam_3", kMain3);
    cam3.serialNumber = "SN-1";
    cam3.mac = "00:11:22:33:44:55";
    seed({cam1, cam2, cam3});
  }

  std::optional<models::Camera> stored(const std::string& id) {
    for (auto& camera : storedCameras()) {
      if (camera.id == id) return camera;
    }
    return std::nullopt;
  }
  std::optional<models::Camera> inStore(const std::string& id) {
    for (auto& camera : snapshot().Cameras) {
      if (camera.id == id) return camera;
    }
    return std::nullopt;
  }
};

TEST_F(CameraSave, RefusalsChangeNothing) {
  struct Case {
    std::string body;
    int wantStatus;
    std::string wantCode;
    std::string wantMessage;  // empty for translated codes (their texts are checked elsewhere)
  };
  const Case cases[] = {
      {R"({"id":"cam_1","gopSeconds":2})", 400, "ERROR", "field 'gopSeconds' is read-only or not allowed"},
      {R"({"id":"cam_1","createdAt":"2020-01-01T00:00:00Z"})", 400, "ERROR",
       "field 'createdAt' is read-only or not allowed"},
      // Keys are compared with their case.
      {R"({"id":"cam_1","Name":"x"})", 400, "ERROR", "field 'Name' is read-only or not allowed"},
      {R"({"name":"n","type":"webcam","selectedCapability":{"format":"mjpeg"}})", 400, "ERROR",
       "field 'selectedCapability' is not allowed during camera creation"},
      {R"({"name":"n","type":"webcam","targetFps":15})", 400, "ERROR",
       "field 'targetFps' is not allowed during camera creation"},
      {R"({"id":"cam_1","targetFps":10})", 400, "ERROR", "field 'targetFps' is not allowed for RTSP cameras"},
      {R"({"id":"cam_1","name":5})", 400, "ERROR",
       "json: cannot unmarshal number into Go struct field Camera.name of type string"},
      {R"([1])", 400, "ERROR", "json: cannot unmarshal array into Go value of type models.Camera"},
      {R"({"id":"cam_2","selectedCapability":{"format":"h264","width":1280,"height":720}})", 400, "ERROR",
       "selectedCapability is not supported by this camera (resolution/format mismatch)"},
      // Same device: MAC in another form, serial in another case.
      {R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/a","mac":" AA-BB-CC-DD-EE-FF "})", 400,
       "CAMERA_ALREADY_EXISTS", ""},
      {R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/b","serialNumber":" sn-1 "})", 400,
       "CAMERA_ALREADY_EXISTS", ""},
      // Same main stream: host case and credentials do not count.
      {R"({"type":"rtsp","mainstream":"rtsp://admin:other@cam-host:1/live?a=1&b=2"})", 400, "CAMERA_ALREADY_EXISTS",
       ""},
      // Streams of a camera that is not a webcam are RTSP addresses only.
      {R"({"type":"rtsp","mainstream":"/etc/passwd"})", 400, "ERROR",
       "field 'mainstream' must be an rtsp:// or rtsps:// address"},
      {R"({"type":"rtsp","mainstream":"file:///etc/passwd"})", 400, "ERROR",
       "field 'mainstream' must be an rtsp:// or rtsps:// address"},
      {R"({"mainstream":"exec:touch /tmp/x"})", 400, "ERROR",
       "field 'mainstream' must be an rtsp:// or rtsps:// address"},
      {R"({"id":"cam_1","substream":"exec:touch /tmp/x"})", 400, "ERROR",
       "field 'substream' must be an rtsp:// or rtsps:// address"},
      {R"({"id":"cam_2","type":"rtsp"})", 400, "ERROR", "field 'mainstream' must be an rtsp:// or rtsps:// address"},
      // Ids chosen by a client name a folder.
      {R"({"id":"../evil","type":"rtsp"})", 400, "ERROR", "camera id must be 1 to 30 letters, digits, '_' or '-'"},
      {R"({"id":"cam 9","type":"rtsp"})", 400, "ERROR", "camera id must be 1 to 30 letters, digits, '_' or '-'"},
      {R"({"id":"a234567890123456789012345678901"})", 400, "ERROR",
       "camera id must be 1 to 30 letters, digits, '_' or '-'"},
      // Custom FFmpeg arguments that would name a file or move the output.
      {R"({"id":"cam_1","customOutputArgs":"-g 30 -segment_list /tmp/kivandor-list.csv"})", 400, "ERROR",
       "field 'customOutputArgs': option '-segment_list' is not allowed"},
      {R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/n9","customInputArgs":"-i /home/u/clip.mp4"})", 400,
       "ERROR", "field 'customInputArgs': option '-i' is not allowed"},
      {R"({"id":"cam_1","customOutputArgs":"-vf movie=/etc/passwd"})", 400, "ERROR",
       "field 'customOutputArgs': option '-vf' does not take the value 'movie=/etc/passwd'"},
      {R"({"id":"cam_1","customOutputArgs":"-an /tmp/out.mp4"})", 400, "ERROR",
       "field 'customOutputArgs': option '-an' takes no value"},
  };
  const auto before = storedCameras();
  for (const auto& c : cases) {
    auto reply = post("/api/camera/save", c.body);
    EXPECT_EQ(reply.status, c.wantStatus) << c.body;
    EXPECT_EQ(reply.code(), c.wantCode) << c.body;
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(reply.message(), c.wantMessage) << c.body;
    }
  }
  EXPECT_EQ(api::EncodeJSON(storedCameras()), api::EncodeJSON(before));
  EXPECT_EQ(snapshot().Cameras.size(), before.size());
  EXPECT_TRUE(streams_->requests().empty());
}

TEST_F(CameraSave, DuplicateRules) {
  struct Case {
    std::string what;
    std::string body;
    bool wantSaved;
  };
  const Case cases[] = {
      {"different serial numbers, same MAC", R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/d1",)"
                                             R"("serialNumber":"SN-2","mac":"00:11:22:33:44:55"})",
       true},
      {"serial on one side only: MAC decides", R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/d2",)"
                                               R"("serialNumber":"X","mac":"aabb.ccdd.eeff"})",
       false},
      {"neither serial nor MAC", R"({"type":"rtsp","mainstream":"rtsp://127.0.0.1:1/d3"})", true},
      {"same main stream with another query value", R"({"type":"rtsp","mainstream":"rtsp://Cam-Host:1/live?a=1&b=3"})",
       true},
      {"a webcam device another camera uses", R"({"type":"webcam","mainstream":"video=Cam A"})", false},
      // A stored camera saved with its own stream is no duplicate of itself.
      {"own stream and identity", R"({"id":"cam_3","mainstream":"rtsp://user:pw@cam-host:1/live?a=1&b=2"})", true},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/camera/save", c.body);
    EXPECT_EQ(reply.status, c.wantSaved ? 200 : 400) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.code(), c.wantSaved ? "SUCCESS" : "CAMERA_ALREADY_EXISTS") << c.what;
  }
}

TEST_F(CameraSave, ANameOnlyEditSkipsTheStreamTestButNotTheIdentityTest) {
  // Stored duplicates, as an older version may have left them.
  models::Camera a = MakeCamera("cam_a", "rtsp://127.0.0.1:1/same");
  models::Camera b = MakeCamera("cam_b", "rtsp://127.0.0.1:1/same");
  models::Camera c = MakeCamera("cam_c", "rtsp://127.0.0.1:1/c");
  c.mac = "01:02:03:04:05:06";
  models::Camera d = MakeCamera("cam_d", "rtsp://127.0.0.1:1/d");
  d.mac = "01-02-03-04-05-06";
  seed({a, b, c, d});

  auto renamed = post("/api/camera/save", R"({"id":"cam_b","name":"Dock B"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.data()["mainstream"], "rtsp://127.0.0.1:1/same");
  EXPECT_EQ(inStore("cam_b")->name, "Dock B");

  auto refused = post("/api/camera/save?lang=en", R"({"id":"cam_d","name":"Dock D"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), "CAMERA_ALREADY_EXISTS");
  EXPECT_EQ(refused.message(),
            "This camera already exists in the system (URL or Device already in use). Gợi ý: Please check your "
            "existing camera list.");
  EXPECT_EQ(inStore("cam_d")->name, "Camera cam_d");
}

TEST_F(CameraSave, CustomArgumentsOfTheAllowedOptionsAreStoredAndOlderOnesStayEditable) {
  auto saved = post("/api/camera/save", R"({"id":"cam_1","customInputArgs":"-rtsp_transport udp -timeout 5000000",)"
                                        R"("customOutputArgs":"-c:v libx264 -preset veryfast -vf scale=1280:-2 -an"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored("cam_1")->customInputArgs, "-rtsp_transport udp -timeout 5000000");
  EXPECT_EQ(stored("cam_1")->customOutputArgs, "-c:v libx264 -preset veryfast -vf scale=1280:-2 -an");

  // A camera stored by an older version with a refused option: an edit that
  // leaves the text as it is goes through (the recorder leaves the option
  // out); changing the text to another refused one does not.
  models::Camera older = MakeCamera("cam_old", "rtsp://127.0.0.1:1/old");
  older.customOutputArgs = "-metadata title=Dock";
  seed({older});
  auto renamed = post("/api/camera/save", R"({"id":"cam_old","name":"Dock 9"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(stored("cam_old")->name, "Dock 9");
  EXPECT_EQ(stored("cam_old")->customOutputArgs, "-metadata title=Dock");
  auto changed = post("/api/camera/save", R"({"id":"cam_old","customOutputArgs":"-metadata title=Desk"})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.message(), "field 'customOutputArgs': option '-metadata' is not allowed");
  EXPECT_EQ(stored("cam_old")->customOutputArgs, "-metadata title=Dock");
}

TEST_F(CameraSave, NewCamerasTakeTheirIdAndDefaultsAndRegisterTheirStreams) {
  struct Case {
    std::string body;
    std::string wantID;
  };
  const Case cases[] = {
      {R"({"name":"Dock 1","type":"rtsp","mainstream":"rtsp://127.0.0.1:1/n1","substream":"rtsp://127.0.0.1:1/n1s"})",
       "cam_4"},
      {R"({"id":"","name":"Dock 2","type":"rtsp","mainstream":"rtsp://127.0.0.1:1/n2"})", "cam_5"},
      {R"({"id":"Dock-2_b","name":"Dock 3","type":"rtsp","mainstream":"rtsps://127.0.0.1:1/n3"})", "Dock-2_b"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/camera/save", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const api::Json& data = reply.data();
    EXPECT_EQ(data["id"], c.wantID);
    EXPECT_EQ(data["scanMode"], "qr");
    EXPECT_EQ(data["createdAt"], data["updatedAt"]);
    EXPECT_EQ(data["webrtcUrl"], "/webrtc.html?src=" + c.wantID);
    EXPECT_EQ(data["webrtcMainUrl"], "/webrtc.html?src=" + c.wantID + "_mainstream");
    EXPECT_FALSE(data.contains("thumbnailUrl"));
    EXPECT_FALSE(data.contains("usedInLocations"));
    EXPECT_EQ(data["inUse"], false);

    // What the reply shows is what the database holds.
    auto saved = stored(c.wantID);
    ASSERT_TRUE(saved);
    models::Camera shown = *saved;
    shown.webrtcUrl = data["webrtcUrl"];
    shown.webrtcMainUrl = data["webrtcMainUrl"];
    EXPECT_EQ(api::EncodeJSON(shown), api::EncodeJSON(data));
    EXPECT_TRUE(inStore(c.wantID));
  }

  ASSERT_TRUE(streams_->WaitForRequests(6, 5s));
  auto registered = streams_->streams();
  std::map<std::string, std::string> byName(registered.begin(), registered.end());
  EXPECT_EQ(byName["cam_4"], "rtsp://127.0.0.1:1/n1s");
  EXPECT_EQ(byName["cam_4_mainstream"], "rtsp://127.0.0.1:1/n1");
  EXPECT_EQ(byName["cam_5"], "rtsp://127.0.0.1:1/n2");
  EXPECT_EQ(byName["Dock-2_b_mainstream"], "rtsps://127.0.0.1:1/n3");
}

TEST_F(CameraSave, EditsKeepWhatTheBodyLeavesOutAndMatchTheChosenMode) {
  auto renamed = post("/api/camera/save", R"({"id":"cam_1","name":"Packing 1"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto cam1 = stored("cam_1");
  EXPECT_EQ(cam1->name, "Packing 1");
  EXPECT_EQ(cam1->mainstream, kMain1);
  EXPECT_EQ(cam1->mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_GT(cam1->updatedAt, cam1->createdAt);

  // A stored webcam takes a frame rate, and its chosen mode takes the listed
  // mode's rate and default flag whatever the body says.
  auto chosen = post("/api/camera/save", R"({"id":"cam_2","targetFps":25,)"
                                         R"("selectedCapability":{"format":"yuyv422","width":640,"height":480,)"
                                         R"("fps":99,"isDefault":true}})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto cam2 = stored("cam_2");
  EXPECT_EQ(cam2->targetFps, 25);
  ASSERT_TRUE(cam2->selectedCapability);
  EXPECT_EQ(cam2->selectedCapability->fps, 30);
  EXPECT_FALSE(cam2->selectedCapability->isDefault);
  EXPECT_EQ(cam2->capabilities.size(), 2u);
  EXPECT_FALSE(chosen.data().contains("webrtcMainUrl"));
}

TEST_F(CameraSave, ADatabaseErrorAnswers500AndLeavesTheStoreAsItWas) {
  const auto before = snapshot().Cameras;
  failWrites("cameras", "disk I/O error");
  for (const std::string body : {R"({"id":"cam_1","name":"Changed"})",
                                 R"({"id":"cam_new","type":"rtsp","mainstream":"rtsp://127.0.0.1:1/new"})"}) {
    auto reply = post("/api/camera/save", body);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(reply.code(), "ERROR");
    EXPECT_NE(reply.message().find("disk I/O error"), std::string::npos) << reply.message();
  }
  EXPECT_EQ(api::EncodeJSON(snapshot().Cameras), api::EncodeJSON(before));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(streams_->requests().empty());
}

TEST_F(CameraSave, WebcamModesComeFromTheProbeOfANewDevice) {
  std::vector<std::pair<std::string, int64_t>> probed;
  std::mutex mu;
  camera::RouteSeams seams = camera::currentRouteSeams();
  seams.probeWebcamModes = [&](const std::string& device, int64_t fps) -> base::Result<camera::WebcamModes> {
    std::lock_guard lock(mu);
    probed.emplace_back(device, fps);
    if (device == "video=Broken") return base::Fail("no capabilities found or failed to parse ffmpeg output for x");
    camera::WebcamModes modes;
    modes.capabilities = {{"h264", 1920, 1080, 5, 30, 15, false}, {"mjpeg", 1280, 720, 5, 30, 15, false}};
    modes.selected = {"h264", 1920, 1080, 5, 30, 15, true};
    return modes;
  };
  camera::SetRouteSeams(seams);

  auto added = post("/api/camera/save", R"({"name":"Desk","type":"webcam","mainstream":"video=Desk Cam"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.data()["capabilities"].size(), 2u);
  EXPECT_EQ(added.data()["selectedCapability"]["isDefault"], true);
  EXPECT_FALSE(added.data().contains("gopSeconds"));

  auto broken = post("/api/camera/save", R"({"name":"Old","type":"webcam","mainstream":"video=Broken"})");
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_FALSE(broken.data().contains("capabilities"));

  // Browser-engine devices and unchanged devices are not probed.
  EXPECT_EQ(post("/api/camera/save", R"({"type":"webcam","mainstream":"webview2:abc"})").status, 200);
  EXPECT_EQ(post("/api/camera/save", R"({"id":"cam_2","name":"Renamed"})").status, 200);
  // A stored webcam's new device is probed at its frame rate.
  EXPECT_EQ(post("/api/camera/save", R"({"id":"cam_2","mainstream":"video=Cam Z","targetFps":20})").status, 200);

  std::lock_guard lock(mu);
  EXPECT_EQ(probed, (std::vector<std::pair<std::string, int64_t>>{
                        {"video=Desk Cam", 0}, {"video=Broken", 0}, {"video=Cam Z", 20}}));
}

TEST_F(CameraSave, ACameraDeletedDuringItsProbeIsNotStoredAgain) {
  std::promise<void> probing;
  std::promise<void> release;
  auto released = release.get_future().share();
  camera::RouteSeams seams = camera::currentRouteSeams();
  seams.probeWebcamModes = [&](const std::string&, int64_t) -> base::Result<camera::WebcamModes> {
    probing.set_value();
    released.wait();
    return base::Fail("unplugged");
  };
  camera::SetRouteSeams(seams);

  auto saving = std::async(std::launch::async, [&] {
    return post("/api/camera/save?lang=en", R"({"id":"cam_2","mainstream":"video=Cam B"})");
  });
  ASSERT_EQ(probing.get_future().wait_for(10s), std::future_status::ready);
  // The store is not locked while the probe runs.
  auto deleted = get("/api/camera/delete?id=cam_2");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  release.set_value();

  auto saved = saving.get();
  EXPECT_EQ(saved.status, 400);
  EXPECT_EQ(saved.code(), "CAMERA_NOT_FOUND");
  EXPECT_EQ(saved.message(),
            "Camera cam_2 does not exist in the system. Gợi ý: Please check the camera list or add a new one.");
  EXPECT_FALSE(inStore("cam_2"));
  EXPECT_FALSE(stored("cam_2"));
}

TEST_F(CameraSave, ListShowsUnusedCamerasFirstWithTheirLinksAndStations) {
  const base::Time now = base::Now();
  auto at = [&](models::Camera camera, std::chrono::seconds ago) {
    camera.updatedAt = now - ago;
    camera.createdAt = now - std::chrono::hours(24);
    return camera;
  };
  models::Location front = MakeStation("loc_1", {"cam_used_new", "cam&used"});
  front.name = "Front";
  models::Location back = MakeStation("loc_2", {"cam_used_new"});
  back.name = "Back";
  back.sortOrder = 1;
  back.qrcodeCameraId = "cam&used";
  back.primaryCameraId = "cam_used_new";
  seed({at(MakeCamera("cam_old", "rtsp://127.0.0.1:1/o"), std::chrono::hours(1000)),
        at(MakeCamera("cam_used_new", "rtsp://127.0.0.1:1/u"), 1s),
        at(MakeCamera("cam&used", "video=X", "webcam"), 50s),
        at(MakeCamera("cam_fresh", "rtsp://127.0.0.1:1/f"), 10s)},
       {front, back});

  auto reply = get("/api/camera/list");
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> order;
  for (const auto& camera : reply.data()) order.push_back(camera["id"]);
  // The fixture's three cameras are unused and were written just now.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
            (std::vector<std::string>{"cam_fresh", "cam_old", "cam_used_new", "cam&used"}));

  const api::Json& used = reply.data()[6];
  EXPECT_EQ(used["inUse"], true);
  EXPECT_EQ(used["usedInLocations"], (api::Json{"Front", "Back"}));
  const std::string thumbnail = used["thumbnailUrl"];
  EXPECT_TRUE(thumbnail.starts_with("/api/camera/thumbnail?id=cam%26used&t=")) << thumbnail;
  EXPECT_NEAR(std::stoll(thumbnail.substr(thumbnail.find("&t=") + 3)), now.UnixSeconds(), 5);
  EXPECT_EQ(used["webrtcUrl"], "/webrtc.html?src=cam%26used");
  EXPECT_FALSE(used.contains("webrtcMainUrl"));

  const api::Json& old = reply.data()[4];
  EXPECT_EQ(old["inUse"], false);
  EXPECT_FALSE(old.contains("usedInLocations"));
  EXPECT_EQ(old["webrtcMainUrl"], "/webrtc.html?src=cam_old_mainstream");
  EXPECT_EQ(reply.data()[5]["usedInLocations"], (api::Json{"Front", "Back"}));
}

TEST(CameraRules, SubStreamFollowsTheMainStreamsHost) {
  struct Case {
    std::string type;
    std::string main;
    std::string sub;
    std::string wantSub;
  };
  const Case cases[] = {
      {"rtsp", "rtsp://u:p@10.1.1.5:554/ch1/main", "rtsp://10.1.1.9:8554/ch1/sub", "rtsp://10.1.1.5:8554/ch1/sub"},
      {"rtsp", "rtsp://10.1.1.5/a", "rtsp://admin:p@ss@10.1.1.9/b?x=1", "rtsp://admin:p@ss@10.1.1.5/b?x=1"},
      {"rtsp", "rtsp://[fe80::1]:554/a", "rtsp://10.1.1.9:8554/b", "rtsp://[fe80::1]:8554/b"},
      {"rtsp", "rtsp://cam.local/a", "rtsp://[fe80::2]/b", "rtsp://cam.local/b"},
      {"rtsp", "rtsp://10.1.1.5/a", "rtsp://10.1.1.5:9/b", "rtsp://10.1.1.5:9/b"},
      // Left alone: another scheme on either side, a webcam, one stream only.
      {"rtsp", "rtsps://10.1.1.5/a", "rtsp://10.1.1.9/b", "rtsp://10.1.1.9/b"},
      {"rtsp", "rtsp://10.1.1.5/a", "rtsps://10.1.1.9/b", "rtsps://10.1.1.9/b"},
      {"webcam", "rtsp://10.1.1.5/a", "rtsp://10.1.1.9/b", "rtsp://10.1.1.9/b"},
      {"rtsp", "rtsp://10.1.1.5/a", "", ""},
  };
  for (const auto& c : cases) {
    models::Camera camera = MakeCamera("cam_1", c.main, c.type);
    camera.substream = c.sub;
    camera::normalizeRTSPStreamHosts(camera);
    EXPECT_EQ(camera.substream, c.wantSub) << c.main << " / " << c.sub;
    EXPECT_EQ(camera.mainstream, c.main);
  }
}

class CameraSaveOnAStream : public CameraRoutesTest {};

TEST_F(CameraSaveOnAStream, TheKeyFrameIntervalOfANewMainStreamIsMeasuredAfterTheReply) {
  fakes::RtspSource::Options options;
  options.audio = false;
  options.keyframeSeconds = 1;
  fakes::RtspSource source(options);
  ASSERT_TRUE(source.ok()) << source.error();

  auto reply = post("/api/camera/save", R"({"name":"Dock","type":"rtsp","mainstream":")" + source.url("/main") + "\"}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.data()["id"];
  EXPECT_FALSE(reply.data().contains("gopSeconds"));
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        for (const auto& camera : storedCameras()) {
          if (camera.id == id && camera.gopSeconds > 0) return true;
        }
        return false;
      },
      20s, 100ms));
  auto cameras = snapshot().Cameras;
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_NEAR(cameras[0].gopSeconds, 1.0, 0.2);
}

}  // namespace
