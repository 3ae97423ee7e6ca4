#include "webcam/engine.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "app/log.h"
#include "base/strings.h"
#include "capture/recorder.h"
#include "platform/folders.h"

namespace webcam {

namespace {

std::shared_mutex engineMu;
std::string engine = kWebcamEngineWebview2;

// Which engine started each webcam that is capturing.
std::shared_mutex activeEnginesMu;
std::map<std::string, std::string> activeEngines;

constexpr const char* kWebcamStartFailed = "Không thể khởi động hệ thống camera. Vui lòng liên hệ Kivandor để được hỗ trợ";

void rememberActiveWebcamEngine(const std::string& cameraID, const std::string& name) {
  std::unique_lock lock(activeEnginesMu);
  activeEngines[cameraID] = name;
}

void forgetActiveWebcamEngine(const std::string& cameraID) {
  std::unique_lock lock(activeEnginesMu);
  activeEngines.erase(cameraID);
}

std::string activeWebcamEngine(const std::string& cameraID) {
  std::shared_lock lock(activeEnginesMu);
  auto it = activeEngines.find(cameraID);
  return it == activeEngines.end() ? std::string() : it->second;
}

// Systems on which the worker program exists (on Linux it runs Chromium).
bool hasWebcamWorker(std::string_view os) { return os == "windows" || os == "linux"; }

}  // namespace

std::string normalizeWebcamEngineForOS(std::string_view value, std::string_view os) {
  if (base::ToLower(base::TrimSpace(value)) == kWebcamEngineFFmpeg) return kWebcamEngineFFmpeg;
  return hasWebcamWorker(os) ? kWebcamEngineWebview2 : kWebcamEngineFFmpeg;
}

void setConfiguredWebcamEngine(std::string_view value) {
  std::string normalised = normalizeWebcamEngineForOS(value, platform::kPlatformName);
  std::unique_lock lock(engineMu);
  engine = std::move(normalised);
}

std::string configuredWebcamEngine() {
  std::shared_lock lock(engineMu);
  return engine;
}

base::Status startCameraInternal(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                 bool isManual, const std::string& codec, int width, int height,
                                 const std::string& audioSourceID, const std::string& audioSourceType) {
  if (camera.type != models::kCameraTypeWebcam) {
    return capture::startLegacyCameraInternal(camera, modes, isManual, codec, width, height, audioSourceID,
                                              audioSourceType);
  }
  const std::string configured = configuredWebcamEngine();
  app::Log().Info().Str("cameraID", camera.id).Str("configuredEngine", configured).Bool("webview2Available", false)
      .Msg("[webcam-engine] Selecting webcam engine");
  if (configured != kWebcamEngineFFmpeg) {
    app::Log().Error().Str("cameraID", camera.id)
        .Msg("[webcam-engine] WebView2 was explicitly selected but worker is unavailable");
    return base::Fail(kWebcamStartFailed);
  }
  auto started = capture::startLegacyCameraInternal(camera, modes, isManual, codec, width, height, audioSourceID,
                                                    audioSourceType);
  if (!started) return started;
  rememberActiveWebcamEngine(camera.id, kWebcamEngineFFmpeg);
  app::Log().Info().Str("cameraID", camera.id).Str("reason", configured)
      .Msg("[webcam-engine] Webcam started with FFmpeg legacy engine");
  return {};
}

base::Status stopCameraInternal(const std::string& cameraID) {
  const std::string active = activeWebcamEngine(cameraID);
  auto stopped = capture::stopLegacyCameraInternal(cameraID);
  if (!active.empty() && stopped) forgetActiveWebcamEngine(cameraID);
  return stopped;
}

}  // namespace webcam
