/*
 * Each check first refuses a camera whose streams are no RTSP addresses, so FFmpeg and the address
 * search only ever see RTSP addresses; health and audio are then asked of capture, and a move also
 * needs a serial number or MAC and rereads the stored record once the recovery hook reports
 * success.
 */
#include "camera/camera_checks.h"

#include "base/strings.h"
#include "camera/camera_rules.h"
#include "capture/health.h"
#include "capture/hooks.h"
#include "capture/stream_probe.h"
#include "store/store.h"

namespace camera {

models::CameraHealthStatus checkedHealth(const models::Camera& camera, const std::string& role) {
  if (streamAddressRefusal(camera)) {
    models::CameraHealthStatus refused;
    refused.error = std::string(kNotRTSPAddress);
    return refused;
  }
  return capture::GetCameraHealth(camera, role);
}

bool moveToRecoveredAddress(models::Camera& camera) {
  if (camera.type != models::kCameraTypeRTSP || streamAddressRefusal(camera)) return false;
  if (base::TrimSpace(camera.serialNumber).empty() && base::TrimSpace(camera.mac).empty()) return false;
  // With no recovery hook installed, nothing moves and false is returned.
  const auto recover = capture::AddressRecoveryHook;
  if (!recover || !recover(camera)) return false;
  auto moved = store::GetCameraByID(camera.id);
  if (!moved) return false;
  camera = std::move(*moved);
  return true;
}

bool cameraHasAudio(const models::Camera& camera) {
  if (streamAddressRefusal(camera)) return false;
  return capture::CheckRTSPAudio(camera.mainstream);
}

}  // namespace camera
