#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "models/camera.h"
#include "webcam/supervisor.h"

namespace capture {
struct CameraStartMode;
}

namespace webcam {

// The start and stop of any camera's capture. An RTSP camera always goes to
// the FFmpeg recorder; a webcam to the configured engine ("webview2" waits up
// to 15 seconds for the worker page and never falls back to FFmpeg), which is
// then remembered for the camera so that its stop reaches the engine that
// started it.
base::Status startCameraInternal(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                 bool isManual, const std::string& codec, int width, int height,
                                 const std::string& audioSourceID, const std::string& audioSourceType);
base::Status stopCameraInternal(const std::string& cameraID);

// The engine that started the camera ("ffmpeg", "webview2"), or "".
std::string getActiveWebcamEngine(const std::string& cameraID);

// The worker engine's own operations.
bool webview2Available();
// Makes sure the worker program runs, then waits until its page registered.
bool webview2WaitUntilAvailable(Deadline deadline);
base::Status webview2Start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                           bool isManual);
base::Status webview2Stop(const std::string& cameraID);

}  // namespace webcam
