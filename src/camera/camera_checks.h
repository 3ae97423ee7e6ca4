#pragma once

// The stream checks of stored cameras that several routes share. None takes
// the store lock for long; callers hold none (the checks run FFmpeg tools).

#include <string>

#include "models/camera.h"
#include "models/camera_health.h"

namespace camera {

// The health of one stream of a stored camera (role "main" or "sub"). A
// camera whose streams are no RTSP addresses is reported offline without
// being handed to FFmpeg.
models::CameraHealthStatus checkedHealth(const models::Camera& camera, const std::string& role);

// A stored RTSP camera found offline may have moved to another network
// address: the Dahua search looks for it by serial number or MAC address and,
// when it answers there, stores the camera with its new address. True when
// the camera moved; it is then replaced by the stored, moved record. The
// search may take seconds.
bool moveToRecoveredAddress(models::Camera& camera);

// Whether the camera's main stream carries sound; only RTSP addresses are
// probed (up to 10 seconds).
bool cameraHasAudio(const models::Camera& camera);

}  // namespace camera
