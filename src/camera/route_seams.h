#pragma once

// What the station and recording routes reach beyond the store, as one
// replaceable set: tests stand in for the checks and captures of cameras and
// for the free space, and shorten the pause after a station's bring-up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capture/recorder.h"
#include "models/camera.h"
#include "models/camera_health.h"

namespace camera {

struct RouteSeams {
  // The check of a stored camera's main stream (checkedHealth, "main").
  std::function<models::CameraHealthStatus(const models::Camera& camera)> mainStreamHealth;
  // Whether the camera captures and whether that capture is healthy
  // (isCameraRuntimeActiveHealthy).
  std::function<std::pair<bool, bool>(const std::string& cameraID)> captureState;
  // startCameraInternal (no stream facts known, no audio) and
  // stopCameraInternal.
  std::function<base::Status(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                             bool isManual)>
      startCamera;
  std::function<base::Status(const std::string& cameraID)> stopCamera;
  // Bytes free to this user on the volume of the folder; 0 when unknown.
  std::function<uint64_t(const std::string& folder)> freeBytes;
  // The pause between a station's camera bring-up and the activation's reply.
  std::chrono::milliseconds settleWait{1500};
  // How long the proof-video registration of a manual recording may take.
  std::chrono::milliseconds registrationDeadline{2000};
};

RouteSeams DefaultRouteSeams();
void SetRouteSeams(RouteSeams seams);
RouteSeams currentRouteSeams();

}  // namespace camera
