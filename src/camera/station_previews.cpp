/*
 * Builds the preview entries a station shows for its cameras. previewFactsFor collects the type
 * and scan mode of every camera the given stations name, and populateLocationPreviews then
 * rebuilds one station's preview list from those facts, one entry per camera id in the station's
 * order.
 */
#include "camera/station_previews.h"

#include "base/time.h"
#include "net/url.h"

namespace camera {

PreviewFactsByID previewFactsFor(const store::Config& config, const std::vector<models::Location>& stations) {
  PreviewFactsByID facts;
  for (const models::Location& station : stations) {
    // try_emplace keeps one entry per id even when several stations share a camera. Ids missing
    // from the camera table keep default facts.
    for (const std::string& id : station.cameraIds) facts.try_emplace(id);
  }
  for (const models::Camera& camera : config.Cameras) {
    if (auto it = facts.find(camera.id); it != facts.end()) it->second = {camera.type, camera.scanMode};
  }
  return facts;
}

void populateLocationPreviews(models::Location& station, const PreviewFactsByID& cameras) {
  // One timestamp for all thumbnail URLs, so every rebuild yields new URLs that bypass cached
  // images.
  const std::string now = std::to_string(base::Now().UnixSeconds());
  station.previews.clear();
  station.previews.reserve(station.cameraIds.size());
  for (const std::string& id : station.cameraIds) {
    models::CameraPreview preview;
    preview.cameraId = id;
    if (auto it = cameras.find(id); it != cameras.end()) {
      preview.type = it->second.type;
      preview.scanMode = it->second.scanMode;
    }
    const std::string stream = net::QueryEscape(id);
    preview.webrtc = "/webrtc.html?src=" + stream;
    // Only RTSP cameras get a main-stream link; a camera without facts has the default type and
    // gets none.
    if (preview.type == models::kCameraTypeRTSP) preview.webrtcMain = "/webrtc.html?src=" + stream + "_mainstream";
    preview.thumbnailUrl = "/api/camera/thumbnail?id=" + stream + "&t=" + now;
    preview.isPrimary = id == station.primaryCameraId;
    station.previews.push_back(std::move(preview));
  }
}

}  // namespace camera
