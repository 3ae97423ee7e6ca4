/*
 * Routes the start and stop of each camera between the FFmpeg legacy recorder and the WebView2
 * worker, and keeps a per-camera record of which engine started a webcam in a map guarded by a
 * shared mutex. startCameraInternal sends non-webcam cameras straight to the legacy recorder
 * without recording them, and sends webcams to the configured engine, first waiting for the worker
 * when WebView2 is configured but not yet ready. stopCameraInternal reads the record to reach the
 * engine that did the start, and a camera with no record is stopped by the legacy recorder.
 */
#include "webcam/engine.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "app/log.h"
#include "capture/recorder.h"
#include "store/webcam_engine.h"
#include "webcam/runtime.h"
#include "webcam/timings.h"
#include "webcam/worker_process.h"

namespace webcam {

namespace {

// Which engine started each webcam that is capturing.
std::shared_mutex activeEnginesMu;
// Camera id to engine name. An entry is written only after a successful webcam start and erased
// only after a successful stop.
std::map<std::string, std::string> activeEngines;

// The single message every failed WebView2 start returns to the caller; the underlying errors only
// reach the log.
constexpr const char* kWebcamStartFailed = "Không thể khởi động hệ thống camera. Vui lòng liên hệ Kivandor để được hỗ trợ";

// Overwrites any earlier entry, so a restart with another engine replaces the record.
void rememberActiveWebcamEngine(const std::string& cameraID, const std::string& name) {
  std::unique_lock lock(activeEnginesMu);
  activeEngines[cameraID] = name;
}

void forgetActiveWebcamEngine(const std::string& cameraID) {
  std::unique_lock lock(activeEnginesMu);
  activeEngines.erase(cameraID);
}

// Never falls back to FFmpeg: when the worker is unavailable it fails at once without sending a
// start command.
base::Status startWithWebview2(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                               bool isManual, bool available) {
  if (!available) {
    app::Log().Error().Str("cameraID", camera.id)
        .Msg("[webcam-engine] WebView2 was explicitly selected but worker is unavailable");
    return base::Fail(kWebcamStartFailed);
  }
  auto started = webview2Start(camera, modes, isManual);
  if (started) {
    app::Log().Info().Str("cameraID", camera.id).Msg("[webcam-engine] Webcam started with WebView2");
    return {};
  }
  // The page may hold the device although the start failed.
  if (auto released = webview2Stop(camera.id); !released) {
    app::Log().Error().Str("cameraID", camera.id).Str("startError", started.error().message())
        .Str("stopError", released.error().message()).Msg("[webcam-engine] WebView2 start and camera release failed");
  } else {
    app::Log().Error().Str("cameraID", camera.id).Err(started.error()).Msg("[webcam-engine] WebView2 start failed");
  }
  return base::Fail(kWebcamStartFailed);
}

}  // namespace

// A shared lock, so concurrent lookups do not block each other. An empty result makes
// stopCameraInternal use the legacy recorder.
std::string getActiveWebcamEngine(const std::string& cameraID) {
  std::shared_lock lock(activeEnginesMu);
  auto it = activeEngines.find(cameraID);
  return it == activeEngines.end() ? std::string() : it->second;
}

bool webview2Available() { return WorkerAvailable(); }

// The worker process is launched first, so the wait has something that can register before the
// deadline.
bool webview2WaitUntilAvailable(Deadline deadline) {
  ensureWebcamWorkerProcess();
  return WaitUntilAvailable(deadline);
}

base::Status webview2Start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                           bool isManual) {
  auto done = SendCommandResult(std::nullopt, "", "start", camera, camera.id, modes);
  // On failure nothing is remembered, so a later stop of this camera goes to the legacy recorder.
  if (!done) return std::unexpected(done.error());
  // Registered before the runtime record exists, so that a stop its expiry
  // makes at once already reaches this engine.
  rememberActiveWebcamEngine(camera.id, store::kWebcamEngineWebview2);
  upsertWebviewRuntime(camera.id, modes, isManual);
  return {};
}

base::Status webview2Stop(const std::string& cameraID) {
  auto done = SendCommandResult(std::nullopt, "", "stop", std::nullopt, cameraID, {});
  if (!done) return std::unexpected(done.error());
  // The runtime record is dropped only after the worker confirms the stop. The active-engine entry
  // is left for stopCameraInternal to clear.
  removeWebviewRuntime(cameraID);
  return {};
}

base::Status startCameraInternal(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                 bool isManual, const std::string& codec, int width, int height,
                                 const std::string& audioSourceID, const std::string& audioSourceType) {
  if (camera.type != models::kCameraTypeWebcam) {
    return capture::startLegacyCameraInternal(camera, modes, isManual, codec, width, height, audioSourceID,
                                              audioSourceType);
  }
  const std::string configured = store::configuredWebcamEngine();
  bool available = webview2Available();
  // The worker is waited for only when WebView2 is configured. For any other engine the
  // availability value is only logged.
  if (configured == store::kWebcamEngineWebview2 && !available) {
    const auto wait = GetTimings().startWait;
    app::Log().Info().Str("cameraID", camera.id).Dur("timeout", wait)
        .Msg("[webcam-engine] Waiting for WebView2 worker to become ready");
    available = webview2WaitUntilAvailable(std::chrono::steady_clock::now() + wait);
  }
  app::Log().Info().Str("cameraID", camera.id).Str("configuredEngine", configured).Bool("webview2Available", available)
      .Msg("[webcam-engine] Selecting webcam engine");
  // With WebView2 configured, its result is final even when the worker never became ready.
  if (configured == store::kWebcamEngineWebview2) return startWithWebview2(camera, modes, isManual, available);

  // Any configured value other than WebView2 takes this path, and the logged reason is that
  // configured value.
  auto started = capture::startLegacyCameraInternal(camera, modes, isManual, codec, width, height, audioSourceID,
                                                    audioSourceType);
  if (!started) return started;
  rememberActiveWebcamEngine(camera.id, store::kWebcamEngineFFmpeg);
  app::Log().Info().Str("cameraID", camera.id).Str("reason", configured)
      .Msg("[webcam-engine] Webcam started with FFmpeg legacy engine");
  return {};
}

base::Status stopCameraInternal(const std::string& cameraID) {
  const std::string active = getActiveWebcamEngine(cameraID);
  // Covers RTSP cameras, which are never recorded, and webcams whose stop has already succeeded.
  if (active.empty()) return capture::stopLegacyCameraInternal(cameraID);
  auto stopped = active == store::kWebcamEngineWebview2 ? webview2Stop(cameraID) : capture::stopLegacyCameraInternal(cameraID);
  // The record is kept when the stop fails, so a retry still reaches the engine that holds the
  // device.
  if (stopped) forgetActiveWebcamEngine(cameraID);
  return stopped;
}

}  // namespace webcam
