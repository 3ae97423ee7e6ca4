#include "webcam/webcam.h"

#include <mutex>

#include "app/task.h"
#include "webcam/engine.h"
#include "webcam/live.h"
#include "webcam/supervisor.h"
#include "webcam/timings.h"
#include "webcam/worker_process.h"
#include "webcam/worker_routes.h"

namespace webcam {

namespace {

std::mutex timingsMu;
Timings timings;

}  // namespace

Timings GetTimings() {
  std::lock_guard lock(timingsMu);
  return timings;
}

void SetTimings(const Timings& t) {
  std::lock_guard lock(timingsMu);
  timings = t;
}

void Init() {
  initWorkerToken();
  registerWorkerRoutes();
  registerWorkerHandlers();
  registerLiveHandlers();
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
