// The camera and station lists answer with exactly the bytes the interface
// has always read: every key in its place, the escapes, the float forms, the
// lists that are null and those that are empty, the closing line feed. Only
// the thumbnails' time stamps move with the clock; they are put aside before
// the comparison.

#include <gtest/gtest.h>

#include <regex>

#include "station_world.h"
#include "support/time_zone.h"
#include "webcam/runtime.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;

// 2025-03-01 10:04:05.123 at +07:00, and later moments.
base::Time at(std::chrono::milliseconds later = {}) { return base::FromLocal(2025, 3, 1, 10, 4, 5) + 123ms + later; }

models::Camera richRTSP() {
  models::Camera camera = MakeCamera("cam_1", "rtsp://admin:p@ss@10.0.0.1:554/Streaming/Channels/101");
  camera.name = "Cổng <trước> & \"sau\"";
  camera.substream = "rtsp://admin:p@ss@10.0.0.1:554/Streaming/Channels/102";
  camera.audio = true;
  models::ROI roi;
  roi.id = "roi_1";
  roi.name = "Bàn";
  roi.type = "polygon";
  roi.points = std::vector<models::Point>{{0.1, 0.25}, {1, 1e-7}, {0.333333333333, 1e21}};
  // An ROI with nothing set prints empty strings and "points":null.
  models::ROI empty;
  empty.id = "roi_2";
  camera.rois = std::vector<models::ROI>{roi, empty};
  camera.createdAt = at();
  camera.updatedAt = at(90s);
  // gopSeconds appears in the reply only for this camera, where it is set.
  camera.gopSeconds = 2.5;
  camera.qrWidth = 640;
  camera.scanMode = "qr";
  camera.mac = "00:1A-2b.3C:4d:5E";
  camera.serialNumber = "SN\t01\u2028";
  camera.customInputArgs = "-rtsp_transport tcp";
  camera.customOutputArgs = "-an";
  return camera;
}

models::Camera richWebcam() {
  models::Camera camera = MakeCamera("cam&2", "webview2:abc/def", "webcam");
  camera.name = "Webcam \xff bàn";
  // Set but empty, this ROI list leaves the rois key out of the reply entirely, unlike the
  // station's set-but-empty cameraIds, which prints [].
  camera.rois = std::vector<models::ROI>{};
  // at(-3600s) prints one hour earlier than at(), 09:04:05.123+07:00.
  camera.createdAt = at(-3600s);
  camera.updatedAt = at(30s);
  models::CameraCapability mjpeg{"mjpeg", 1280, 720, 5, 30, 30, true};
  models::CameraCapability yuyv{"yuyv422", 640, 480, 1, 60, 15, false};
  camera.capabilities = std::vector<models::CameraCapability>{mjpeg, yuyv};
  camera.selectedCapability = mjpeg;
  camera.targetFps = 25;
  camera.scanMode = "barcode";
  return camera;
}

// Only the required fields: its reply carries no rois, gopSeconds, capabilities or
// usedInLocations, and inUse is false because no station lists it.
models::Camera plainUnused() {
  models::Camera camera = MakeCamera("cam_3", "rtsp://10.0.0.3/a");
  camera.createdAt = at();
  camera.updatedAt = at();
  return camera;
}

// The thumbnails' "t=<seconds>" become "t=T".
std::string withoutTimeStamps(const std::string& body) {
  static const std::regex stamp("t=[0-9]+");
  return std::regex_replace(body, stamp, "t=T");
}

class ListReplies : public StationRoutesTest {
 protected:
  // A member, so the zone is in effect before the constructor body builds the times with at(), and
  // stays so for the whole test; the +07:00 in every stamp comes from it.
  testsupport::ScopedTimeZone zone_{"<+07>-7"};

  ListReplies() {
    models::Location front = MakeStation("loc_1", {"cam_1", "cam&2"});
    front.name = "Bàn <1>";
    front.primaryCameraId = "cam&2";
    front.qrcodeCameraId = "cam_1";
    front.qrcodeRoiId = "roi_1";
    front.barcodeDeviceId = "/dev/ttyUSB0";
    front.startSound = "start";
    front.employee = "42";
    front.videoType = "packing";
    front.fePipX = 0.5;
    front.fePipY = 12.75;
    front.fePipWidth = 33.3333;
    front.createdAt = at();
    // loc_2 names cam_gone, which is no camera. The expected reply still gives it a preview, with
    // an empty type and scan mode and no main-stream link.
    models::Location back = MakeStation("loc_2", {"cam_1", "cam_gone"});
    back.name = "Back";
    back.sortOrder = 1;
    // Hidden, yet "Back" still appears in cam_1's usedInLocations.
    back.isHidden = true;
    back.createdAt = at(1s);
    models::Location bare = MakeStation("loc_3", {});
    bare.cameraIds = std::vector<std::string>{};  // set and empty: []
    bare.sortOrder = 2;
    bare.createdAt = at(2s);
    // The fixture's own cameras stay out of the comparison.
    store::Update([&](store::Config& config) {
      // Cleared in the store before put, so nothing from the fixture sits beside the three cameras
      // and three stations below.
      config.Cameras.clear();
      config.Locations.clear();
    });
    put({richRTSP(), richWebcam(), plainUnused()}, {front, back, bare});
  }
};

// Expected bytes after withoutTimeStamps. Some fields print "" or 0 when unset (substream,
// qrWidth, scanMode, targetFps, mac). Others are left out: rois, gopSeconds, capabilities,
// selectedCapability and usedInLocations.
constexpr const char* kCameraList =
    R"({"code":"SUCCESS","data":[)"
    R"({"id":"cam_3","name":"Camera cam_3","type":"rtsp","mainstream":"rtsp://10.0.0.3/a","substream":"","audio":false,)"
    R"("thumbnailUrl":"/api/camera/thumbnail?id=cam_3\u0026t=T","webrtcUrl":"/webrtc.html?src=cam_3",)"
    R"("webrtcMainUrl":"/webrtc.html?src=cam_3_mainstream","createdAt":"2025-03-01T10:04:05.123+07:00",)"
    R"("updatedAt":"2025-03-01T10:04:05.123+07:00","inUse":false,"qrWidth":0,"scanMode":"","targetFps":0,"mac":"",)"
    R"("serialNumber":"","customInputArgs":"","customOutputArgs":""},)"
    R"({"id":"cam_1","name":"Cổng \u003ctrước\u003e \u0026 \"sau\"","type":"rtsp",)"
    R"("mainstream":"rtsp://admin:p@ss@10.0.0.1:554/Streaming/Channels/101",)"
    R"("substream":"rtsp://admin:p@ss@10.0.0.1:554/Streaming/Channels/102","audio":true,)"
    R"("thumbnailUrl":"/api/camera/thumbnail?id=cam_1\u0026t=T","webrtcUrl":"/webrtc.html?src=cam_1",)"
    R"("webrtcMainUrl":"/webrtc.html?src=cam_1_mainstream",)"
    R"("rois":[{"id":"roi_1","name":"Bàn","type":"polygon","points":[{"x":0.1,"y":0.25},{"x":1,"y":1e-7},)"
    R"({"x":0.333333333333,"y":1e+21}]},{"id":"roi_2","name":"","type":"","points":null}],)"
    R"("createdAt":"2025-03-01T10:04:05.123+07:00","updatedAt":"2025-03-01T10:05:35.123+07:00","inUse":true,)"
    R"("usedInLocations":["Bàn \u003c1\u003e","Back"],"gopSeconds":2.5,"qrWidth":640,"scanMode":"qr","targetFps":0,)"
    R"("mac":"00:1A-2b.3C:4d:5E","serialNumber":"SN\t01\u2028","customInputArgs":"-rtsp_transport tcp",)"
    R"("customOutputArgs":"-an"},)"
    R"({"id":"cam\u00262","name":"Webcam \ufffd bàn","type":"webcam","mainstream":"webview2:abc/def","substream":"",)"
    R"("audio":false,"thumbnailUrl":"/api/camera/thumbnail?id=cam%262\u0026t=T","webrtcUrl":"/webrtc.html?src=cam%262",)"
    R"("createdAt":"2025-03-01T09:04:05.123+07:00","updatedAt":"2025-03-01T10:04:35.123+07:00","inUse":true,)"
    R"("usedInLocations":["Bàn \u003c1\u003e"],"qrWidth":0,"scanMode":"barcode",)"
    R"("capabilities":[{"format":"mjpeg","width":1280,"height":720,"minFps":5,"maxFps":30,"fps":30,"isDefault":true},)"
    R"({"format":"yuyv422","width":640,"height":480,"minFps":1,"maxFps":60,"fps":15,"isDefault":false}],)"
    R"("selectedCapability":{"format":"mjpeg","width":1280,"height":720,"minFps":5,"maxFps":30,"fps":30,)"
    R"("isDefault":true},"targetFps":25,"mac":"","serialNumber":"","customInputArgs":"","customOutputArgs":""}],)"
    R"("message":null})"
    "\n";

// qrcodeRoiId appears only for loc_1, where it is set. loc_3, with no cameras, has neither
// previews nor runtimeActiveModes.
constexpr const char* kStationList =
    R"({"code":"SUCCESS","data":[)"
    R"({"id":"loc_1","name":"Bàn \u003c1\u003e","isActive":false,"cameraIds":["cam_1","cam\u00262"],)"
    R"("primaryCameraId":"cam\u00262","barcodeDeviceId":"/dev/ttyUSB0","startSound":"start","endSound":"",)"
    R"("audioDevice":"","audioSourceId":"","employee":"42","videoType":"packing","qrcodeCameraId":"cam_1",)"
    R"("qrcodeRoiId":"roi_1","isHidden":false,"feAutoStart":false,"fePipX":0.5,"fePipY":12.75,"fePipWidth":33.3333,)"
    R"("sortOrder":0,"previews":[{"cameraId":"cam_1","type":"rtsp","scanMode":"qr","webrtc":"/webrtc.html?src=cam_1",)"
    R"("webrtcMain":"/webrtc.html?src=cam_1_mainstream","thumbnailUrl":"/api/camera/thumbnail?id=cam_1\u0026t=T",)"
    R"("isPrimary":false},{"cameraId":"cam\u00262","type":"webcam","scanMode":"barcode",)"
    R"("webrtc":"/webrtc.html?src=cam%262","thumbnailUrl":"/api/camera/thumbnail?id=cam%262\u0026t=T",)"
    R"("isPrimary":true}],"runtimeActiveModes":{"cam\u00262":["record","view"],"cam_1":["qr"]},)"
    R"("createdAt":"2025-03-01T10:04:05.123+07:00"},)"
    R"({"id":"loc_2","name":"Back","isActive":false,"cameraIds":["cam_1","cam_gone"],"primaryCameraId":"",)"
    R"("barcodeDeviceId":"","startSound":"","endSound":"","audioDevice":"","audioSourceId":"","employee":"",)"
    R"("videoType":"","qrcodeCameraId":"","isHidden":true,"feAutoStart":false,"fePipX":0,"fePipY":0,"fePipWidth":0,)"
    R"("sortOrder":1,"previews":[{"cameraId":"cam_1","type":"rtsp","scanMode":"qr","webrtc":"/webrtc.html?src=cam_1",)"
    R"("webrtcMain":"/webrtc.html?src=cam_1_mainstream","thumbnailUrl":"/api/camera/thumbnail?id=cam_1\u0026t=T",)"
    R"("isPrimary":false},{"cameraId":"cam_gone","type":"","scanMode":"","webrtc":"/webrtc.html?src=cam_gone",)"
    R"("thumbnailUrl":"/api/camera/thumbnail?id=cam_gone\u0026t=T","isPrimary":false}],)"
    R"("runtimeActiveModes":{"cam_1":["qr"]},"createdAt":"2025-03-01T10:04:06.123+07:00"},)"
    R"({"id":"loc_3","name":"Station loc_3","isActive":false,"cameraIds":[],"primaryCameraId":"","barcodeDeviceId":"",)"
    R"("startSound":"","endSound":"","audioDevice":"","audioSourceId":"","employee":"","videoType":"",)"
    R"("qrcodeCameraId":"","isHidden":false,"feAutoStart":false,"fePipX":0,"fePipY":0,"fePipWidth":0,"sortOrder":2,)"
    R"("createdAt":"2025-03-01T10:04:07.123+07:00"}],)"
    R"("message":null})"
    "\n";

TEST_F(ListReplies, TheCameraAndStationListsKeepTheirExactBytes) {
  // These runtime entries feed runtimeActiveModes. cam&2 is given only record, yet the expected
  // reply lists record and view for it.
  webcam::upsertWebviewRuntime("cam_1", {{"qr", 10, true}}, false);
  webcam::upsertWebviewRuntime("cam&2", {{"record", 10, true}}, false);

  // Each body is compared whole once its stamps are masked, so any change of key order, escaping
  // or number form fails.
  const Reply cameras = get("/api/camera/list");
  ASSERT_EQ(cameras.status, 200);
  EXPECT_EQ(withoutTimeStamps(cameras.body), kCameraList);

  const Reply stations = get("/api/location/list");
  ASSERT_EQ(stations.status, 200);
  EXPECT_EQ(withoutTimeStamps(stations.body), kStationList);
}

}  // namespace
}  // namespace cameratest
