/*
 * Runs a background task that, after each watchdog interval, checks every recorder that
 * listRecorders returns. Each check prepares the camera's hour folders, reads the recorder's
 * state, and restarts a webcam whose data stalled, or an RTSP capture whose data stalled or whose
 * process ended, marking it unhealthy first. The task is held in one process-wide Watchdog under
 * its mutex: StartWatchdog creates it once, and StopWatchdog takes it out under the lock before
 * stopping and joining it. A restart that fails is logged and escalated.
 */
#include "capture/watchdog.h"

#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/task.h"
#include "base/password_mask.h"
#include "capture/history.h"
#include "capture/recorder.h"
#include "platform/process.h"
#include "store/store.h"

namespace capture {

namespace {

struct Watchdog {
  std::mutex mu;
  std::jthread task;
};

Watchdog& watchdog() {
  // The object is allocated once and never freed, so no destructor runs for it at exit.
  static Watchdog& w = *new Watchdog();
  return w;
}

const app::Logger& log() { return app::Log(); }

// What a check reads of a recorder, under its lock.
struct RecorderView {
  base::Time lastData;
  bool isManual = false;
  bool isHeavy = false;
  bool processEnded = false;
};

// The flags are copied together under the recorder's lock so that one check sees one consistent
// state. The process state is read after the lock is released, and a recorder with no command
// counts as ended.
RecorderView viewOf(const ContinuousRecorder& recorder) {
  RecorderView view;
  {
    std::lock_guard lock(recorder.mu);
    view.lastData = recorder.lastDataTime;
    view.isManual = recorder.isManual;
    view.isHeavy = recorder.isHeavy;
  }
  view.processEnded = !recorder.cmd || recorder.cmd->exited();
  return view;
}

// Health reflects the process: a capture found stalled or dead is unhealthy
// until pictures flow again or its replacement runs.
void markUnhealthy(ContinuousRecorder& recorder) {
  std::lock_guard lock(recorder.mu);
  recorder.isHealthy = false;
}

StreamFormat formatOf(const ContinuousRecorder& recorder) {
  return {recorder.videoCodec, recorder.width, recorder.height};
}

// The timings are read again before each sleep, so a changed interval applies from the next wait.
// Passes continue for as long as SleepFor returns true.
void loop(std::stop_token stop) {
  while (app::SleepFor(GetRecorderTimings().watchdogInterval, stop)) runWatchdogPass();
}

}  // namespace

void StartWatchdog() {
  auto& w = watchdog();
  std::lock_guard lock(w.mu);
  // A second start while a task exists does nothing.
  if (w.task.joinable()) return;
  w.task = std::jthread(loop);
}

void StopWatchdog() {
  std::jthread task;
  {
    auto& w = watchdog();
    std::lock_guard lock(w.mu);
    // The task is moved out under the lock, and stop and join happen after the lock is released,
    // so the mutex is not held while the last pass finishes.
    task = std::move(w.task);
  }
  if (!task.joinable()) return;
  task.request_stop();
  task.join();
}

void runWatchdogPass() {
  for (const auto& recorder : listRecorders()) checkSingleRecorderHealth(recorder);
}

void checkSingleRecorderHealth(const std::shared_ptr<ContinuousRecorder>& recorder) {
  (void)PrepareHourFolders(recorder->cameraID, base::Now());
  const RecorderView view = viewOf(*recorder);
  const auto timings = GetRecorderTimings();
  const base::Time now = base::Now();
  const bool stalled = DataStalled(recorder->sourceType, view.isHeavy, now, view.lastData, recorder->startedAt, timings);

  // Webcams are restarted only when their data stalled; whether their process ended is not
  // consulted.
  if (recorder->sourceType == kSourceWebcam) {
    if (!stalled) return;
    log().Warn().Str("cameraID", recorder->cameraID).Msg("[health] Webcam data stalled (no data for 10s), restarting...");
    markUnhealthy(*recorder);
    (void)restartCamera(recorder, view.isManual);
    return;
  }
  // Recorders of any other source type get only the hour-folder preparation above.
  if (recorder->sourceType != kSourceRTSP) return;
  if (stalled) {
    log().Warn().Str("cameraID", recorder->cameraID)
        .Msg("[health] RTSP stream stalled (no data for 20s during heavy mode), restarting...");
    markUnhealthy(*recorder);
    (void)restartCamera(recorder, view.isManual);
    return;
  }
  if (!view.processEnded) return;
  log().Warn().Str("cameraID", recorder->cameraID).Msg("[health] RTSP process died, attempting to reconnect...");
  markUnhealthy(*recorder);
  (void)restartCamera(recorder, view.isManual);
}

base::Status restartCamera(const std::shared_ptr<ContinuousRecorder>& recorder, bool isManual) {
  auto camera = store::GetCameraByID(recorder->cameraID);
  // A camera no longer in the store is left alone and reported as success.
  if (!camera) return {};
  auto restarted = restartRecorder(recorder, *camera, isManual, formatOf(*recorder), recorder->audioSourceID,
                                   recorder->audioSourceType);
  if (restarted) return restarted;
  log().Error().Err(base::MaskPasswords(restarted.error().message())).Str("cameraID", recorder->cameraID)
      .Msg("[health] Failed to restart camera");
  EscalateFailedRestart(recorder, isManual, "reboot_failed", restarted.error().message());
  return restarted;
}

}  // namespace capture
