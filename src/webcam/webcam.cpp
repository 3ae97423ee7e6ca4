/*
 * Joins the webcam worker to the camera module. The process-wide Timings and Seams sit in guarded
 * values that anyone may read or replace. Init sets up the worker token, the worker routes and the
 * hub handlers, then points the capture hooks at the worker's records. StartWorkerSoon starts the
 * worker program after a delay, and Stop ends that program and then fails the worker's pending
 * commands.
 */
#include "webcam/webcam.h"


#include "app/task.h"
#include "base/guarded.h"
#include "capture/health.h"
#include "capture/hooks.h"
#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/live.h"
#include "webcam/runtime.h"
#include "webcam/seams.h"
#include "webcam/supervisor.h"
#include "webcam/timings.h"
#include "webcam/worker_process.h"
#include "webcam/worker_routes.h"

namespace webcam {

namespace {

// Default-constructed, so GetTimings yields the struct's defaults until SetTimings replaces them.
base::Guarded<Timings> timings;
base::Guarded<Seams> seams{DefaultSeams()};

// Health checks and mode lists see a worker-captured webcam through its
// runtime record.
void installHealthHooks() {
  // A camera with no runtime record gives nullopt; otherwise health comes from the record, and
  // track state, size and error come from its last worker state.
  capture::WebviewCameraStateHook = [](const std::string& cameraID) -> std::optional<capture::WebviewCameraState> {
    auto runtime = getWebviewRuntime(cameraID);
    if (!runtime) return std::nullopt;
    const WebcamWorkerCameraState& state = runtime->workerState;
    return capture::WebviewCameraState{runtime->healthy, state.trackState, state.width, state.height, state.error};
  };
  capture::WebcamWorkerAvailableHook = WorkerAvailable;
  capture::WebviewModesHook = getWebviewModeStatuses;
}

}  // namespace

Timings GetTimings() { return timings.Get(); }

void SetTimings(const Timings& t) { timings.Set(t); }

Seams DefaultSeams() {
  Seams defaults;
  defaults.captureWebcamThumbnail = [](const std::string& device) { return capture::captureWebcamThumbnail(device).busy; };
  return defaults;
}

void SetSeams(Seams replacement) { seams.Set(std::move(replacement)); }

Seams currentSeams() { return seams.Get(); }

void Init() {
  initWorkerToken();
  registerWorkerRoutes();
  registerWorkerHandlers();
  registerLiveHandlers();
  installHealthHooks();
}

void StartWorkerSoon() {
  // The engine is read when the timer fires, not when it is set, so a switch to "ffmpeg" within
  // startDelay keeps the worker from starting.
  app::After(GetTimings().startDelay, [] {
    if (store::configuredWebcamEngine() != store::kWebcamEngineFFmpeg) ensureWebcamWorkerProcess();
  });
}

void Stop() {
  // The process stop comes first and sets the stopping flag, so the exit watcher of the ending
  // program schedules no restart.
  stopWebcamWorkerProcess();
  disconnectWorker(nullptr, "camera module is stopping");
}

}  // namespace webcam
