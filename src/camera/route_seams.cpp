/*
 * Holds the process-wide set of route seams, filled at start with the real checks, captures and
 * module calls, and lets tests replace the whole set. Routes take a copy through
 * currentRouteSeams, so a replacement applies from the next call on and leaves a copy already
 * taken unchanged.
 */
#include "camera/route_seams.h"

#include <algorithm>

#include "app/app.h"
#include "app/log.h"
#include "base/guarded.h"
#include "camera/camera_checks.h"
#include "jobs/recording_events.h"
#include "orchestrator/station_cameras.h"
#include "webcam/devices.h"
#include "webcam/engine.h"
#include "webcam/runtime.h"
#include "webcam/worker_process.h"

namespace camera {

namespace {

// Built from the defaults during static initialisation, so a route that reads the seams before any
// SetRouteSeams gets the real functions.
base::Guarded<RouteSeams> routeSeams{DefaultRouteSeams()};

std::optional<uint64_t> freeBytesOf(const std::string& folder) {
  auto usage = app::GetDiskUsage(folder);
  // An unreadable disk gives no value rather than 0, which stands for a full disk; the failure is
  // only logged.
  if (!usage) {
    app::Log().Warn().Err(usage.error()).Str("path", folder).Msg("[api] The free space of the storage disk is unknown");
    return std::nullopt;
  }
  return usage->free;
}

base::Result<WebcamModes> probeWebcamModesOf(const std::string& device, int64_t targetFps) {
  // The target rate is narrowed to int within 0 to 1000: a negative rate becomes 0, and 5000
  // becomes 1000.
  const int fps = static_cast<int>(std::clamp<int64_t>(targetFps, 0, 1000));
  auto modes = webcam::ProbeWebcamCapabilities(device, fps);
  if (!modes) return std::unexpected(modes.error());
  WebcamModes found;
  // The choice is made before the list is moved into the result, because it reads that list.
  found.selected = webcam::SelectBestWebcamMode(*modes, fps);
  found.capabilities = std::move(*modes);
  return found;
}

}  // namespace

RouteSeams DefaultRouteSeams() {
  RouteSeams seams;
  seams.mainStreamHealth = [](const models::Camera& camera) { return checkedHealth(camera, "main"); };
  seams.captureState = webcam::isCameraRuntimeActiveHealthy;
  seams.stopCamera = webcam::stopCameraInternal;
  seams.freeBytes = freeBytesOf;
  // The bring-up's result is dropped, since this seam returns nothing.
  seams.refreshStationCameras = [](const std::string& locationID) {
    (void)orchestrator::EnsureLocationCamerasReady(locationID, false);
  };
  seams.refreshEventTimers = jobs::RefreshActiveEventTimers;
  seams.ensureWebcamWorker = webcam::ensureWebcamWorkerProcess;
  seams.deactivateStation = [](const std::string& locationID, const std::string& reason) {
    orchestrator::DeactivateLocationInternal(locationID, reason, "", "");
  };
  seams.probeWebcamModes = probeWebcamModesOf;
  return seams;
}

void SetRouteSeams(RouteSeams seams) { routeSeams.Set(std::move(seams)); }

RouteSeams currentRouteSeams() { return routeSeams.Get(); }

}  // namespace camera
