#include "camera/route_seams.h"

#include "app/app.h"
#include "base/guarded.h"
#include "camera/camera_checks.h"
#include "webcam/engine.h"
#include "webcam/runtime.h"

namespace camera {

namespace {

base::Guarded<RouteSeams> routeSeams{DefaultRouteSeams()};

uint64_t freeBytesOf(const std::string& folder) {
  auto usage = app::GetDiskUsage(folder);
  return usage ? usage->free : 0;
}

}  // namespace

RouteSeams DefaultRouteSeams() {
  RouteSeams seams;
  seams.mainStreamHealth = [](const models::Camera& camera) { return checkedHealth(camera, "main"); };
  seams.captureState = webcam::isCameraRuntimeActiveHealthy;
  seams.startCamera = [](const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                         bool isManual) { return webcam::startCameraInternal(camera, modes, isManual, "", 0, 0, "", ""); };
  seams.stopCamera = webcam::stopCameraInternal;
  seams.freeBytes = freeBytesOf;
  return seams;
}

void SetRouteSeams(RouteSeams seams) { routeSeams.Set(std::move(seams)); }

RouteSeams currentRouteSeams() { return routeSeams.Get(); }

}  // namespace camera
