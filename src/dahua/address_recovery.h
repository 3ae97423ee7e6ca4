#pragma once

// Finding a Dahua camera again after its DHCP lease moved it: the camera is
// looked for among the devices the LAN scan reports, by serial number or MAC
// address; its RTSP addresses move to the device's address when that lies in
// the camera's previous /24 subnet; it must answer there as online before
// the change is stored.
//
// Identity (sameDahuaIdentity):
//   both serial numbers non-empty (trimmed)  equal without regard to case; MACs not consulted
//   otherwise                                MACs equal and non-empty (":", "-", ".", blanks ignored, any case)
// Candidate (recoveredCameraCandidate): a camera without identity, no
// matching device, two matching devices at different addresses, a device
// outside the /24 of the camera's present host, or addresses that already
// name the device: no change.

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dahua/protocol.h"
#include "models/camera.h"
#include "models/camera_health.h"

namespace dahua {

// A MAC address as the identity compares it: without ":", "-", "." and
// blanks, in small letters.
std::string normalizedCameraIdentity(std::string_view mac);

// A stored RTSP camera with a serial number or MAC address.
bool hasDahuaIdentity(const models::Camera& camera);
bool sameDahuaIdentity(const models::Camera& camera, const DahuaDevice& device);

struct CameraCandidate {
  models::Camera camera;
  bool changed = false;
};
CameraCandidate recoveredCameraCandidate(const std::vector<DahuaDevice>& devices, const models::Camera& camera);

// Starts the (possibly cached) scan when one of the cameras has a Dahua
// identity, else answers an empty list at once. The caller checks health
// meanwhile and reads the result when it needs it.
std::future<base::Result<std::vector<DahuaDevice>>> startDahuaDiscovery(const std::vector<models::Camera>& cameras);

// Stores the moved addresses unless the camera changed since `old` was read
// (or is gone); true when the store holds the new addresses.
bool persistRecoveredCamera(const models::Camera& old, const models::Camera& moved);

struct RecoveredCamera {
  models::Camera camera;              // the stored camera: moved on success, as given otherwise
  models::CameraHealthStatus health;  // of the candidate address; empty when none was tried
  bool success = false;
};
// role: the stream checked at the candidate address, "main" or "sub".
RecoveredCamera recoverCameraAddress(const std::vector<DahuaDevice>& devices, const std::string& role,
                                     const models::Camera& camera);

// The start-up pass over every stored camera. Restarts nothing.
void recoverAllDahuaCameraAddresses();

// What the tests replace: the health check at the candidate address.
struct RecoverySeams {
  std::function<models::CameraHealthStatus(const models::Camera&, const std::string& role)> cameraHealth;
};
RecoverySeams DefaultRecoverySeams();
void SetRecoverySeams(RecoverySeams seams);

}  // namespace dahua
