#pragma once

// Which engine captures webcams: the setting's value, normalised, kept apart
// from the settings record so that capture, the routes and the worker read it
// without the store lock.

#include <string>
#include <string_view>

namespace store {

inline constexpr const char* kWebcamEngineFFmpeg = "ffmpeg";
inline constexpr const char* kWebcamEngineWebview2 = "webview2";

// Trims and lower-cases an engine name: "ffmpeg" stays "ffmpeg"; any other
// value means the browser-engine worker ("webview2") on a system that has the
// worker program, and "ffmpeg" elsewhere.
std::string normalizeWebcamEngineForOS(std::string_view value, std::string_view os);

// The engine used for the next webcam starts (kept normalised). Set by the
// store's load and by the settings write.
void setConfiguredWebcamEngine(std::string_view value);
std::string configuredWebcamEngine();

}  // namespace store
