// Whether a camera can be used for proof recording: its main stream online
// and in H.264, and its source used by no other camera.

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/stream_sources.h"
#include "base/strings.h"
#include "camera/camera_rules.h"
#include "camera/request_params.h"
#include "camera/route_table.h"
#include "camera/routes.h"
#include "capture/health.h"
#include "capture/mode_status.h"
#include "capture/stream_rules.h"
#include "i18n/i18n.h"
#include "models/camera_health.h"
#include "store/store.h"

namespace camera {

namespace {

// Each stored camera can take about 10 seconds to check, one after the other.
constexpr size_t kMaxHealthIDs = 32;

struct HealthQuery {
  std::string rtsp;
  std::string webcam;
  std::string id;
  std::string ids;
  std::string language;
};

// The verdict of an RTSP source from its main stream. A sub stream that was
// proposed (derived from the address, or stored) and does not answer leaves
// the camera usable, but the verdict says so: "fully compatible" would
// promise previews that the dead sub stream cannot give.
void judgeRTSP(models::CameraHealthResult& result, const std::string& language, bool subProposed) {
  const models::CameraHealthStatus& main = *result.main;
  if (main.isOnline && main.videoCodec == "h264") {
    const bool subOffline = subProposed && result.sub && !result.sub->isOnline;
    result.isCompatible = true;
    result.message =
        translatedText(language, subOffline ? "CAMERA_HEALTH_SUB_OFFLINE" : "CAMERA_HEALTH_COMPATIBLE", {}, false);
  } else if (main.isOnline) {
    result.isCompatible = false;
    result.message =
        translatedText(language, "CAMERA_HEALTH_CODEC_INCOMPATIBLE", {{"codec", main.videoCodec}}, true);
  } else {
    result.isCompatible = false;
    result.message = translatedText(language, "CAMERA_HEALTH_OFFLINE", {}, false);
  }
}

void markDuplicate(models::CameraHealthResult& result, const std::string& language) {
  result.isCompatible = false;
  result.message = translatedText(language, "CAMERA_ALREADY_EXISTS", {}, true);
}

// The main and sub stream checked at once; the store is not locked.
void checkBothStreams(const models::Camera& forMain, const models::Camera& forSub, const std::string& subRole,
                      models::CameraHealthResult& result) {
  auto sub = std::async(std::launch::async, [&] { return capture::GetCameraHealth(forSub, subRole); });
  result.main = capture::GetCameraHealth(forMain, "main");
  result.sub = sub.get();
}

bool mainStreamTaken(const std::vector<models::Camera>& cameras, const std::string& exceptID,
                     std::initializer_list<std::string> streams) {
  for (const auto& camera : cameras) {
    if (camera.id == exceptID) continue;
    for (const std::string& stream : streams) {
      if (capture::AreURLsEqual(camera.mainstream, stream)) return true;
    }
  }
  return false;
}

std::vector<models::Camera> camerasCopy() {
  return store::Read([](const store::Config& config) { return config.Cameras; });
}

void checkRTSPAddress(net::ResponseWriter& w, const net::Request& r, const HealthQuery& q) {
  // "lang" stays the route's own parameter.
  const std::string url = reassembleRTSPAddress(q.rtsp, r, {"rtsp", "t", "role", "id", "ids", "webcam", "lang"});
  auto streams = capture::DetectRTSPStreams(url);
  if (!streams) return api::ErrorWithData(w, 400, "RTSP_FORMAT_NOT_SUPPORTED", nullptr, streams.error());
  if (!app::IsRTSPStreamSource(url)) return api::Error(w, 400, kRTSPArgumentRefusal);

  models::CameraHealthResult result;
  result.id = url;
  result.type = std::string(models::kCameraTypeRTSP);
  result.main = models::CameraHealthStatus{};
  result.sub = models::CameraHealthStatus{};
  if (mainStreamTaken(camerasCopy(), q.id, {url, streams->mainstream})) {
    markDuplicate(result, q.language);
  } else {
    checkBothStreams(temporaryCamera("", models::kCameraTypeRTSP, streams->mainstream),
                     temporaryCamera("", models::kCameraTypeRTSP, streams->substream), "main", result);
    judgeRTSP(result, q.language, !streams->substream.empty());
  }
  api::Success(w, std::vector<models::CameraHealthResult>{result});
}

void checkWebcamDevice(net::ResponseWriter& w, const HealthQuery& q) {
  models::CameraHealthResult result;
  result.id = q.webcam;
  result.type = std::string(models::kCameraTypeWebcam);
  result.isCompatible = true;
  result.activeModes = capture::GetRecorderModes(q.webcam);
  if (mainStreamTaken(camerasCopy(), q.id, {q.webcam, "video=" + q.webcam})) {
    markDuplicate(result, q.language);
  } else {
    // A webcam stays usable whatever its picture says now.
    result.main = capture::GetCameraHealth(temporaryCamera(q.webcam, models::kCameraTypeWebcam, q.webcam), "main");
    result.message = translatedText(q.language, "CAMERA_HEALTH_COMPATIBLE", {}, false);
  }
  api::Success(w, std::vector<models::CameraHealthResult>{result});
}

models::CameraHealthResult checkStoredCamera(const std::vector<models::Camera>& cameras, const std::string& id,
                                             const std::string& language) {
  models::CameraHealthResult result;
  result.id = id;
  auto found = std::find_if(cameras.begin(), cameras.end(), [&](const models::Camera& c) { return c.id == id; });
  if (found == cameras.end()) {
    result.sub = models::CameraHealthStatus{};
    result.sub->error = "camera not found in config";
    return result;
  }
  const models::Camera& camera = *found;
  result.type = camera.type;
  result.activeModes = capture::GetRecorderModes(camera.id);
  if (camera.type == models::kCameraTypeWebcam) {
    result.isCompatible = true;
    result.main = capture::GetCameraHealth(camera, "main");
  } else if (streamAddressRefusal(camera)) {
    // Never handed to FFmpeg: it could name a local file or another protocol.
    models::CameraHealthStatus refused;
    refused.error = std::string(kNotRTSPAddress);
    refused.rtsp = camera.mainstream;
    result.main = refused;
    refused.rtsp = camera.substream.empty() ? camera.mainstream : camera.substream;
    result.sub = refused;
    judgeRTSP(result, language, false);
  } else {
    // Without a sub stream of its own, the sub check reads the main stream again.
    checkBothStreams(camera, camera, "sub", result);
    judgeRTSP(result, language, !camera.substream.empty());
  }
  // Any stored camera, webcams included, shares its source with no other.
  if (!camera.mainstream.empty() && mainStreamTaken(cameras, camera.id, {camera.mainstream})) {
    markDuplicate(result, language);
  }
  return result;
}

}  // namespace

void cameraHealthHandler(net::ResponseWriter& w, net::Request& r) {
  HealthQuery q{r.query("rtsp"), r.query("webcam"), r.query("id"), r.query("ids"), ""};
  if (!q.ids.empty() && (!q.id.empty() || !q.rtsp.empty() || !q.webcam.empty())) {
    return api::Error(w, 400, "ids cannot be mixed with id, rtsp, or webcam");
  }
  if (!q.rtsp.empty() && !q.webcam.empty()) return api::Error(w, 400, "only one of rtsp or webcam should be provided");
  if (q.ids.empty() && q.id.empty() && q.rtsp.empty() && q.webcam.empty()) {
    return api::Error(w, 400, "missing id, ids, rtsp, or webcam");
  }
  const std::vector<std::string> ids = !q.ids.empty() ? base::Split(q.ids, ",") : std::vector<std::string>{q.id};
  if (ids.size() > kMaxHealthIDs) {
    return api::Error(w, 400, fmt::format("ids may name at most {} cameras", kMaxHealthIDs));
  }
  q.language = messageLanguage(r);

  if (!q.rtsp.empty()) return checkRTSPAddress(w, r, q);
  if (!q.webcam.empty()) return checkWebcamDevice(w, q);

  const std::vector<models::Camera> cameras = camerasCopy();
  std::vector<models::CameraHealthResult> results;
  for (const std::string& id : ids) results.push_back(checkStoredCamera(cameras, id, q.language));
  api::Success(w, results);
}

}  // namespace camera
