/*
 * Routes every code a barcode scanner reads. HandleScannedCode finds the active stations bound to
 * the scanner. Item scans go to item checking at once, and every other code waits in its station's
 * queue. One task per station drains that queue in reading order through OrchestrateLocationEvent,
 * which classifies each code and either runs a station command or records an order with
 * recordOrder. The same mutex guards the queue map and both the start and the end of each
 * station's task, so no station ever has two tasks at once.
 */
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/task.h"
#include "jobs/recording_events.h"
#include "media/sound.h"
#include "orchestrator/code_rules.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/module_log.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/order_recording.h"
#include "orchestrator/staff.h"
#include "orchestrator/station_notices.h"
#include "store/store.h"
#include "ws/ws.h"

namespace orchestrator {

namespace {

// An unknown station gives an empty device name, and the sound is then played on that empty
// device.
std::string audioDeviceOf(const std::string& locationID) {
  return store::Read([&](const store::Config& config) -> std::string {
    const models::Location* station = store::FindStation(config, locationID);
    return station ? station->audioDevice : "";
  });
}

// The stop code: the station's events end now, their cuts start after the
// stop's post-record seconds.
base::Status stopRecording(const std::string& locationID) {
  // A stop post-record below 1 falls back to the general post-record: with stopPostRecord 0 and
  // postRecord 5, the cuts start 5 seconds after the stop.
  const int64_t buffer = store::Read([](const store::Config& config) {
    const models::AppSettings& settings = config.Settings;
    return settings.stopPostRecord < 1 ? settings.postRecord : settings.stopPostRecord;
  });
  return jobs::StopLocationEventWithBuffer(locationID, buffer);
}

void setEmployee(const std::string& locationID, const std::string& staffID) {
  (void)store::UpdateAndSave([&](store::Config& config) {
    models::Location* station = store::FindStation(config, locationID);
    // An unknown station leaves the config untouched.
    if (station == nullptr) return false;
    station->employee = staffID;
    return true;
  });
}

// The error sound plays before the failure returns, so the packer hears the refusal even though
// the caller may ignore the status.
base::Status refuseStaff(const std::string& staffID, const std::string& device) {
  playSound("system_error", device);
  return base::Failf("invalid staff id: {}", staffID);
}

void acceptStaff(const std::string& locationID, const std::string& staffID, const std::string& device) {
  setEmployee(locationID, staffID);
  playSound("ok", device);
  broadcastInTask("location/updated", api::Json{{"locationId", locationID}, {"employee", staffID}});
}

// "MW.EMPLOYEE.<id>": a member of the signed-in account's organisation.
base::Status setStaffMember(const std::string& locationID, const std::string& staffID) {
  int64_t organizationID = 0;
  std::string device;
  store::Read([&](const store::Config& config) {
    organizationID = config.Settings.organizationId;
    if (const models::Location* station = store::FindStation(config, locationID)) device = station->audioDevice;
  });
  // An organisation id of 0 counts as unset, so no staff member can be checked and the scan is
  // refused with the error sound.
  if (organizationID == 0) {
    log().Warn().Str("locID", locationID).Msg("[orchestrator] Cannot validate staff, global OrganizationID not set");
    playSound("system_error", device);
    return base::Fail("global OrganizationID not set in settings");
  }
  const std::string orgID = std::to_string(organizationID);
  // Only the first member of ValidateStaff's pair decides the outcome.
  if (!ValidateStaff(orgID, staffID).first) {
    log().Warn().Str("staffID", staffID).Str("orgID", orgID).Msg("[orchestrator] Invalid staff ID from scan");
    return refuseStaff(staffID, device);
  }
  acceptStaff(locationID, staffID, device);
  return base::Ok();
}

// "MW.RECORD.STAFF.<id>": a packing staff member of the cloud, the code the
// printed staff cards carry.
base::Status setStaffCard(const std::string& locationID, const std::string& staffID) {
  // The device is read before the check, so that a refusal sounds on the station's speaker too.
  const std::string device = audioDeviceOf(locationID);
  if (auto known = CheckPackingStaff(staffID); !known) {
    log().Warn().Err(known.error()).Str("staffID", staffID).Msg("[orchestrator] Invalid staff ID from scan");
    return refuseStaff(staffID, device);
  }
  acceptStaff(locationID, staffID, device);
  return base::Ok();
}

base::Status setScanMode(const std::string& locationID, const std::string& scanMode) {
  std::string device, qrCameraID;
  (void)store::UpdateAndSave([&](store::Config& config) {
    if (const models::Location* station = store::FindStation(config, locationID)) {
      device = station->audioDevice;
      qrCameraID = station->qrcodeCameraId;
    }
    // A station without a QR camera, or an unknown station, changes nothing; the function then
    // returns Ok without a sound or a broadcast. A QR camera id that names no camera still counts
    // as done and plays "ok".
    if (qrCameraID.empty()) return false;
    if (models::Camera* cam = store::FindCamera(config, qrCameraID)) {
      cam->scanMode = scanMode;
      cam->updatedAt = base::Now();
    }
    return true;
  });
  if (qrCameraID.empty()) return base::Ok();
  playSound("ok", device);
  broadcastInTask("camera/updated", api::Json{{"cameraId", qrCameraID}, {"scanMode", scanMode}});
  return base::Ok();
}

base::Status setVideoType(const std::string& locationID, const std::string& videoType) {
  std::string device;
  (void)store::UpdateAndSave([&](store::Config& config) {
    if (models::Location* station = store::FindStation(config, locationID)) {
      station->videoType = videoType;
      device = station->audioDevice;
    }
  });
  // The sound id is built from the type: type "x" plays "video_type_x". An unknown station still
  // hears the sound, on an empty device, and gets the broadcast.
  playSound("video_type_" + videoType, device);
  broadcastInTask("location/updated", api::Json{{"locationId", locationID}, {"videoType", videoType}});
  return base::Ok();
}

// The codes of each station waiting for their turn, in the order they were
// read: one task per station takes them one at a time, so that an order whose
// registration is slow never starts recording after the order scanned next.
// A station's entry lives while its task runs.
constexpr size_t kMaxWaitingCodes = 64;
std::mutex waitingCodesMu;
std::map<std::string, std::deque<std::string>> waitingCodes;

// Taking the last code leaves the entry empty, and the next call erases it under the lock and ends
// the task. Because of that erase, a code queued afterwards finds no entry and starts a fresh task
// instead of waiting for one that has stopped.
std::optional<std::string> nextWaitingCode(const std::string& locationID) {
  std::lock_guard lock(waitingCodesMu);
  auto it = waitingCodes.find(locationID);
  if (it == waitingCodes.end()) return std::nullopt;
  if (it->second.empty()) {
    waitingCodes.erase(it);
    return std::nullopt;
  }
  std::string code = std::move(it->second.front());
  it->second.pop_front();
  return code;
}

void routeInTurn(const std::string& locationID, const std::string& code) {
  {
    std::lock_guard lock(waitingCodesMu);
    // "first" is true only when the station had no entry, which means no task is draining its
    // queue; only then is a task started. A station already holding 64 waiting codes drops the new
    // one.
    auto [it, first] = waitingCodes.try_emplace(locationID);
    if (it->second.size() >= kMaxWaitingCodes) {
      log().Warn().Str("locID", locationID).Str("code", code).Msg("[orchestrator] Too many codes waiting, dropped");
      return;
    }
    it->second.push_back(code);
    if (!first) return;
  }
  app::Go([locationID] {
    while (auto next = nextWaitingCode(locationID)) (void)OrchestrateLocationEvent(locationID, *next);
  });
}

}  // namespace

// The message is sent from a task of its own, so the caller does not wait on the clients.
void broadcastInTask(std::string type, api::Json value) {
  app::Go([message = ws::Message{std::move(type), std::move(value)}] { ws::Broadcast(message); });
}

// A sound that fails to play is ignored without a log entry.
void playSound(const std::string& soundID, const std::string& device) {
  (void)media::PlaySoundByID(soundID, device, 0);
}

base::Status OrchestrateLocationEvent(const std::string& locationID, const std::string& code) {
  // Only CodeKind::Order leaves the switch, so every other kind returns inside it; an order code
  // goes on to recordOrder.
  const CodeMeaning meaning = ClassifyCode(code, TrackingLinkPrefixes());
  switch (meaning.kind) {
    case CodeKind::Ignored:
      return base::Ok();
    case CodeKind::Stop:
      return stopRecording(locationID);
    case CodeKind::StaffMember:
      return setStaffMember(locationID, meaning.value);
    case CodeKind::StaffCard:
      return setStaffCard(locationID, meaning.value);
    case CodeKind::ScanMode:
      return setScanMode(locationID, meaning.value);
    case CodeKind::VideoType:
      return setVideoType(locationID, meaning.value);
    case CodeKind::ItemReset:
      ResetItemChecking(locationID);
      return base::Ok();
    case CodeKind::ItemSkip:
      SkipItemChecking(locationID);
      return base::Ok();
    case CodeKind::Order:
      break;
  }
  return recordOrder(locationID, code);
}

void HandleScannedCode(const std::string& portName, const std::string& deviceKey, const std::string& code) {
  std::vector<std::string> stations;
  store::Read([&](const store::Config& config) {
    for (const models::Location& station : config.Locations) {
      // A station is bound when its scanner id matches either the device key or the port name, so
      // one scan can reach several stations.
      const bool bound = station.barcodeDeviceId == deviceKey || station.barcodeDeviceId == portName;
      if (station.isActive && bound) stations.push_back(station.id);
    }
  });
  for (const std::string& locationID : stations) {
    // A code that item checking takes is handled at once, outside the station's queue; only the
    // other codes wait their turn.
    if (HandleItemScan(locationID, code)) continue;
    routeInTurn(locationID, code);
  }
}

}  // namespace orchestrator
