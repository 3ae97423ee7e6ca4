#include "capture/capture.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "app/task.h"
#include "capture/gpu_manager.h"
#include "capture/history.h"
#include "capture/orphan_processes.h"
#include "capture/recorder.h"
#include "capture/stream_registration.h"
#include "capture/watchdog.h"
#include "manager/hooks.h"
#include "media/hooks.h"
#include "store/store.h"
#include "uploader/hooks.h"

namespace capture {

namespace {

// The streaming server needs a moment after its start before its API answers.
constexpr auto kStreamSyncDelay = std::chrono::seconds(2);

models::AppSettings settingsCopy() {
  std::shared_lock lock(store::ConfigMutex());
  return store::GetConfig().Settings;
}

}  // namespace

void Init() {
  SyncConfigToInternal(settingsCopy());
  uploader::CaptureHistoryHook = HistoryRoot;
  cleanupOrphanedProcesses();
  AllowRecorderStarts();
  StartWatchdog();
  manager::WorkerStartedHook = [] {
    std::this_thread::sleep_for(kStreamSyncDelay);
    SyncAllGo2rtcStreams();
  };
  media::LibsReadyHook = RecheckHWCapabilities;
  app::Go(EnsureHWCapabilities);
}

void Stop() {
  StopWatchdog();
  StopAllRecorders();
}

}  // namespace capture
