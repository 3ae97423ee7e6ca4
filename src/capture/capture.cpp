/*
 * Brings continuous capture up and down. Init applies the stored settings, fills the uploader,
 * worker-manager and tools hooks with capture's functions, ends leftover processes, allows
 * recorder starts, and starts the watchdog and a background hardware probe. Stop ends the watchdog
 * before the recorders.
 */
#include "capture/capture.h"

#include <chrono>
#include <thread>

#include "app/task.h"
#include "capture/gpu_manager.h"
#include "capture/history.h"
#include "capture/orphan_processes.h"
#include "capture/recorder.h"
#include "capture/stream_registration.h"
#include "capture/watchdog.h"
#include "manager/hooks.h"
#include "store/store.h"
#include "tools/hooks.h"
#include "uploader/hooks.h"

namespace capture {

namespace {

// The streaming server needs a moment after its start before its API answers.
constexpr auto kStreamSyncDelay = std::chrono::seconds(2);

}  // namespace

void Init() {
  SyncConfigToInternal(store::Settings());
  uploader::CaptureHistoryHook = HistoryRoot;
  cleanupOrphanedProcesses();
  AllowRecorderStarts();
  StartWatchdog();
  // Runs on each worker start; the sleep blocks whichever thread calls the hook.
  manager::WorkerStartedHook = [] {
    std::this_thread::sleep_for(kStreamSyncDelay);
    SyncAllGo2rtcStreams();
  };
  tools::LibsReadyHook = RecheckHWCapabilities;
  app::Go(EnsureHWCapabilities);
}

void Stop() {
  StopWatchdog();
  StopAllRecorders();
}

}  // namespace capture
