#pragma once

#include <string>
#include <string_view>

namespace camera {

inline constexpr const char* kWebcamEngineFFmpeg = "ffmpeg";
inline constexpr const char* kWebcamEngineWebview2 = "webview2";

// Trims and lower-cases an engine name: "ffmpeg" stays "ffmpeg"; any other
// value means the browser-engine worker ("webview2") on a system that has the
// worker program, and "ffmpeg" elsewhere.
std::string normalizeWebcamEngineForOS(std::string_view value, std::string_view os);

// The engine used for the next webcam starts (kept normalised).
void setConfiguredWebcamEngine(std::string_view value);
std::string configuredWebcamEngine();

}  // namespace camera
