#include "dahua/dahua.h"

#include <chrono>
#include <mutex>

#include "api/api.h"
#include "app/task.h"
#include "capture/hooks.h"
#include "dahua/address_recovery.h"
#include "dahua/camera_config.h"

namespace dahua {

namespace {

constexpr auto kStartupRecoveryDelay = std::chrono::seconds(2);

std::mutex startupMu;
app::Timer startupRecovery;

// Capture's callers hold a camera that stopped answering: it is looked for
// on the network and, when it answers at its new address, stored there.
bool recoverMovedCamera(const models::Camera& camera) {
  auto devices = startDahuaDiscovery({camera}).get();
  if (!devices) return false;
  return recoverCameraAddress(*devices, "main", camera).success;
}

}  // namespace

void Init() {
  api::HandleFunc("api/dahua/scan", scanDahuaHandler);
  api::HandleFunc("api/dahua/setup", dahuaSetupHandler);
  api::HandleFunc("api/dahua/alarm", dahuaAlarmHandler);
  api::HandleFunc("api/dahua/get-config", dahuaGetConfigHandler);
  seedDefaultPasswordSetting();

  capture::AddressRecoveryHook = recoverMovedCamera;
  std::lock_guard lock(startupMu);
  startupRecovery = app::After(kStartupRecoveryDelay, recoverAllDahuaCameraAddresses);
}

void Stop() {
  std::lock_guard lock(startupMu);
  startupRecovery.Stop();
}

}  // namespace dahua
