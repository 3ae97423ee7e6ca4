#include "camera/camera.h"

#include "app/log.h"
#include "app/task.h"
#include "camera/api_handlers.h"
#include "camera/gpu_manager.h"
#include "camera/orphan_processes.h"
#include "camera/rec_recorder.h"
#include "camera/rec_watchdog.h"
#include "camera/store.h"

namespace camera {

namespace {

// The GPU manager reads and changes the hardware settings through the store,
// never holding the store lock while it probes.
void connectHardwareSettings() {
  HWSettingsAccess access;
  access.read = [] {
    std::shared_lock lock(ConfigMutex());
    return GetConfig().Settings;
  };
  access.update = [](const std::function<bool(models::AppSettings&)>& change) {
    std::unique_lock lock(ConfigMutex());
    if (change(GetConfig().Settings)) (void)saveToDB(GetConfig());
  };
  SetHWSettingsAccess(std::move(access));
}

models::AppSettings settingsCopy() {
  std::shared_lock lock(ConfigMutex());
  return GetConfig().Settings;
}

}  // namespace

void Init() {
  loadConfig();
  connectHardwareSettings();
  SyncConfigToInternal(settingsCopy());
  registerHandlers();

  cleanupOrphanedProcesses();
  StartWatchdog();

  installStoreHooks();

  app::Go(EnsureHWCapabilities);
}

void Stop() {
  StopWatchdog();
  StopAllRecorders();
}

}  // namespace camera
