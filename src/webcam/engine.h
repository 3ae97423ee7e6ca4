#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace capture {
struct CameraStartMode;
}

namespace webcam {

inline constexpr const char* kWebcamEngineFFmpeg = "ffmpeg";
inline constexpr const char* kWebcamEngineWebview2 = "webview2";

// Trims and lower-cases an engine name: "ffmpeg" stays "ffmpeg"; any other
// value means the browser-engine worker ("webview2") on a system that has the
// worker program, and "ffmpeg" elsewhere.
std::string normalizeWebcamEngineForOS(std::string_view value, std::string_view os);

// The engine used for the next webcam starts (kept normalised).
void setConfiguredWebcamEngine(std::string_view value);
std::string configuredWebcamEngine();

// The start and stop of any camera's capture. An RTSP camera always goes to
// the FFmpeg recorder; a webcam to the configured engine, which is then
// remembered for the camera so that its stop reaches the engine that started
// it. (The browser-engine worker is not part of this build yet: a webcam
// under "webview2" fails to start as it does when the worker is unavailable.)
base::Status startCameraInternal(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                 bool isManual, const std::string& codec, int width, int height,
                                 const std::string& audioSourceID, const std::string& audioSourceType);
base::Status stopCameraInternal(const std::string& cameraID);

}  // namespace webcam
