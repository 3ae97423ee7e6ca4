#include "webcam/webcam.h"

#include <algorithm>

#include "app/task.h"
#include "base/guarded.h"
#include "camera/hooks.h"
#include "capture/health.h"
#include "webcam/devices.h"
#include "webcam/engine.h"
#include "webcam/live.h"
#include "webcam/runtime.h"
#include "webcam/supervisor.h"
#include "webcam/timings.h"
#include "webcam/worker_process.h"
#include "webcam/worker_routes.h"

namespace webcam {

namespace {

base::Guarded<Timings> timings;

// Health checks see a worker-captured webcam through its runtime record.
void installHealthHooks() {
  capture::WebviewCameraStateHook = [](const std::string& cameraID) -> std::optional<capture::WebviewCameraState> {
    auto runtime = getWebviewRuntime(cameraID);
    if (!runtime) return std::nullopt;
    const WebcamWorkerCameraState& state = runtime->workerState;
    return capture::WebviewCameraState{runtime->healthy, state.trackState, state.width, state.height, state.error};
  };
  capture::WebcamWorkerAvailableHook = WorkerAvailable;
}

// The camera routes probe webcam devices and start the worker through these.
void installCameraHooks() {
  camera::WebcamWorkerEnsureHook = ensureWebcamWorkerProcess;
  camera::WebcamModesProbeHook = [](const std::string& device, int64_t targetFps) -> base::Result<camera::WebcamModes> {
    const int fps = static_cast<int>(std::clamp<int64_t>(targetFps, 0, 1000));
    auto modes = ProbeWebcamCapabilities(device, fps);
    if (!modes) return std::unexpected(modes.error());
    camera::WebcamModes found;
    found.selected = SelectBestWebcamMode(*modes, fps);
    found.capabilities = std::move(*modes);
    return found;
  };
}

}  // namespace

Timings GetTimings() { return timings.Get(); }

void SetTimings(const Timings& t) { timings.Set(t); }

void Init() {
  initWorkerToken();
  registerWorkerRoutes();
  registerWorkerHandlers();
  registerLiveHandlers();
  installHealthHooks();
  installCameraHooks();
}

void StartWorkerSoon() {
  app::After(GetTimings().startDelay, [] {
    if (configuredWebcamEngine() != kWebcamEngineFFmpeg) ensureWebcamWorkerProcess();
  });
}

void Stop() {
  stopWebcamWorkerProcess();
  disconnectWorker(nullptr, "camera module is stopping");
}

}  // namespace webcam
