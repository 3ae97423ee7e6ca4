/*
 * Moves RTSP cameras whose address changed to a Dahua device found by a network scan, matching by
 * serial number or MAC address. The scan runs in the background only when some camera carries such
 * an identity, and each camera is then paired with at most one device inside its old subnet. The
 * camera's stream URLs are rewritten to the device's IP, checked online through the swappable
 * health seam, and only then written to the config store and the database, with the in-memory
 * config rolled back if the database save fails. recoverAllDahuaCameraAddresses drives this once
 * over a snapshot of all cameras.
 */
#include "dahua/address_recovery.h"

#include <optional>

#include "app/log.h"
#include "app/task.h"
#include "base/guarded.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "capture/health.h"
#include "capture/stream_rules.h"
#include "dahua/discovery.h"
#include "db/db.h"
#include "store/store.h"

namespace dahua {

namespace {

// Process-wide seam holder, built from DefaultRecoverySeams on first use; SetRecoverySeams swaps
// in another camera health function for later recoveries.
base::Guarded<RecoverySeams>& seams() {
  static base::Guarded<RecoverySeams> value(DefaultRecoverySeams());
  return value;
}

// The host name of an rtsp address, without port or brackets; "" when none.
std::string rtspHost(const std::string& url) {
  auto parsed = capture::ParseStreamURL(url);
  if (!parsed || !base::EqualFold(parsed->scheme, "rtsp")) return "";
  return capture::HostWithoutPort(parsed->host);
}

// A device found by the scan may only take the camera within the subnet the
// camera was in: a host elsewhere that claims the camera's serial number must
// not receive its stream credentials.
bool inPreviousSubnet(const models::Camera& camera, const std::string& deviceIP) {
  std::string host = rtspHost(camera.mainstream);
  if (host.empty()) host = rtspHost(camera.substream);
  const auto previous = parseIPv4(host);
  const auto found = parseIPv4(deviceIP);
  // Shifting right by 8 drops the low eight bits of both parsed addresses, so they must agree in
  // every other bit; an unparseable host on either side fails the check.
  return previous && found && (*previous >> 8) == (*found >> 8);
}

// The one matching device, or none when there is none or the match is
// ambiguous.
std::optional<DahuaDevice> matchingDevice(const std::vector<DahuaDevice>& devices, const models::Camera& camera) {
  std::optional<DahuaDevice> match;
  for (const DahuaDevice& device : devices) {
    if (!sameDahuaIdentity(camera, device)) continue;
    // Two matches at different IPs make the result ambiguous, so none is returned; repeats of the
    // same IP keep the first match.
    if (match && match->IP != device.IP) return std::nullopt;
    if (!match) match = device;
  }
  return match;
}

}  // namespace

RecoverySeams DefaultRecoverySeams() { return RecoverySeams{capture::GetCameraHealth}; }
void SetRecoverySeams(RecoverySeams value) { seams().Set(std::move(value)); }

std::string normalizedCameraIdentity(std::string_view mac) {
  std::string identity = capture::cameraMACIdentity(mac);
  // Spaces are removed so identities that differ only in spacing compare equal.
  std::erase(identity, ' ');
  return identity;
}

bool hasDahuaIdentity(const models::Camera& camera) {
  if (camera.type != models::kCameraTypeRTSP) return false;
  return !base::TrimSpace(camera.serialNumber).empty() || !normalizedCameraIdentity(camera.mac).empty();
}

bool sameDahuaIdentity(const models::Camera& camera, const DahuaDevice& device) {
  const std::string_view serial = base::TrimSpace(camera.serialNumber);
  const std::string_view deviceSerial = base::TrimSpace(device.SerialNumber);
  // When both sides have a serial, it alone decides, compared case-insensitively; the MAC is used
  // only if either serial is blank.
  if (!serial.empty() && !deviceSerial.empty()) return base::EqualFold(serial, deviceSerial);
  const std::string mac = normalizedCameraIdentity(camera.mac);
  return !mac.empty() && mac == normalizedCameraIdentity(device.MAC);
}

CameraCandidate recoveredCameraCandidate(const std::vector<DahuaDevice>& devices, const models::Camera& camera) {
  if (!hasDahuaIdentity(camera)) return {camera, false};
  const auto device = matchingDevice(devices, camera);
  if (!device || !inPreviousSubnet(camera, device->IP)) return {camera, false};
  models::Camera moved = camera;
  const auto main = capture::replaceRTSPHostname(camera.mainstream, device->IP);
  const auto sub = capture::replaceRTSPHostname(camera.substream, device->IP);
  // If neither stream URL could be rewritten the camera counts as unchanged; otherwise only the
  // URLs that were rewritten replace the old ones.
  if (!main && !sub) return {camera, false};
  if (main) moved.mainstream = *main;
  if (sub) moved.substream = *sub;
  return {std::move(moved), true};
}

std::future<base::Result<std::vector<DahuaDevice>>> startDahuaDiscovery(const std::vector<models::Camera>& cameras) {
  auto promise = std::make_shared<std::promise<base::Result<std::vector<DahuaDevice>>>>();
  auto result = promise->get_future();
  // With no camera carrying an identity the scan is skipped and the future is already ready with
  // an empty list.
  const bool needed = std::any_of(cameras.begin(), cameras.end(), hasDahuaIdentity);
  if (!needed) {
    promise->set_value(std::vector<DahuaDevice>{});
    return result;
  }
  // The shared promise stays alive inside the background task until the scan result is set.
  app::Go([promise] { promise->set_value(DiscoverDahuaDevices(false)); });
  return result;
}

bool persistRecoveredCamera(const models::Camera& old, const models::Camera& moved) {
  return store::Update([&](store::Config& config) {
    models::Camera* stored = store::FindCamera(config, old.id);
    if (stored == nullptr) return false;
    // Stored URLs already equal to the moved ones count as success, so a repeated recovery writes
    // nothing.
    if (stored->mainstream == moved.mainstream && stored->substream == moved.substream) return true;
    // If the stored URLs no longer match the ones recovery started from, something else changed
    // the camera, and the newer values are kept.
    if (stored->mainstream != old.mainstream || stored->substream != old.substream) return false;

    const models::Camera before = *stored;
    stored->mainstream = moved.mainstream;
    stored->substream = moved.substream;
    stored->updatedAt = base::Now();
    if (!db::SaveCamera(*stored)) {
      // The database save failed, so the config goes back to its earlier URLs and time and the
      // store stays in step with the database.
      stored->mainstream = before.mainstream;
      stored->substream = before.substream;
      stored->updatedAt = before.updatedAt;
      return false;
    }
    app::Log()
        .Info()
        .Str("cameraID", stored->id)
        .Str("mainstream", base::MaskPasswords(stored->mainstream))
        .Msg("[recovery] Updated Dahua camera address");
    return true;
  });
}

RecoveredCamera recoverCameraAddress(const std::vector<DahuaDevice>& devices, const std::string& role,
                                     const models::Camera& camera) {
  const CameraCandidate candidate = recoveredCameraCandidate(devices, camera);
  if (!candidate.changed) return {camera, {}, false};
  // The rewritten camera is health-checked before anything is saved; an offline result leaves the
  // stored addresses untouched.
  const models::CameraHealthStatus health = seams().Get().cameraHealth(candidate.camera, role);
  if (!health.isOnline) return {camera, health, false};
  if (!persistRecoveredCamera(camera, candidate.camera)) return {camera, health, false};
  return {candidate.camera, health, true};
}

void recoverAllDahuaCameraAddresses() {
  // The camera list is copied out of the store so the blocking scan below runs without holding it.
  const std::vector<models::Camera> cameras =
      store::Read([](const store::Config& config) { return config.Cameras; });
  auto devices = startDahuaDiscovery(cameras).get();
  if (!devices) {
    app::Log().Warn().Err(devices.error()).Msg("[recovery] Dahua startup discovery failed");
    return;
  }
  for (const models::Camera& camera : cameras) {
    // Each camera is checked with the "main" role; failures are left quiet and only successes are
    // logged.
    if (recoverCameraAddress(*devices, "main", camera).success) {
      app::Log().Info().Str("cameraID", camera.id).Msg("[recovery] Recovered Dahua camera during startup");
    }
  }
}

}  // namespace dahua
