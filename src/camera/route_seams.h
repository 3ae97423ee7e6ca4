#pragma once

// What the management routes reach beyond the store, as one replaceable
// set: tests stand in for the checks and captures of cameras, for the free
// space and for the modules below (the station bring-up, the recording
// events, the webcam worker), and shorten the pause after a station's
// bring-up. An empty function is skipped where the routes call it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/camera.h"
#include "models/camera_health.h"
#include "models/location.h"

namespace camera {

// The capture modes a webcam device offers and the one chosen for the target
// frame rate.
struct WebcamModes {
  std::vector<models::CameraCapability> capabilities;
  models::CameraCapability selected;
};

struct RouteSeams {
  // The check of a stored camera's main stream (checkedHealth, "main").
  std::function<models::CameraHealthStatus(const models::Camera& camera)> mainStreamHealth;
  // Whether the camera captures and whether that capture is healthy
  // (isCameraRuntimeActiveHealthy).
  std::function<std::pair<bool, bool>(const std::string& cameraID)> captureState;
  // stopCameraInternal.
  std::function<base::Status(const std::string& cameraID)> stopCamera;
  // Bytes free to this user on the volume of the folder; none when the disk
  // cannot be asked (a full disk is 0).
  std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;
  // What the settings write renews, none of it with the store lock held: the
  // capture modes of one active station's cameras (EnsureLocationCamerasReady,
  // without the QR mode and without probes), for each active station in turn;
  // the maximum-duration timers of the running recording events, stopping
  // those already past the new limit (RefreshActiveEventTimers); the webcam
  // worker program, started unless it runs (ensureWebcamWorkerProcess) when
  // the engine is not "ffmpeg".
  std::function<void(const std::string& locationID)> refreshStationCameras;
  std::function<void()> refreshEventTimers;
  std::function<void()> ensureWebcamWorker;
  // Takes a station out of service for the forced camera deletion: ends its
  // recording events, marks it inactive and saves, stops the cameras no other
  // active station needs and broadcasts "location/status" with the reason
  // (DeactivateLocationInternal). Takes the store lock itself.
  std::function<void(const std::string& locationID, const std::string& reason)> deactivateStation;
  // The modes of a webcam device whose value changed in a camera save
  // (ProbeWebcamCapabilities, then SelectBestWebcamMode); may take up to 10
  // seconds.
  std::function<base::Result<WebcamModes>(const std::string& device, int64_t targetFps)> probeWebcamModes;
  // The pause between a station's camera bring-up and the activation's reply.
  std::chrono::milliseconds settleWait{1500};
};

RouteSeams DefaultRouteSeams();
void SetRouteSeams(RouteSeams seams);
RouteSeams currentRouteSeams();

}  // namespace camera
