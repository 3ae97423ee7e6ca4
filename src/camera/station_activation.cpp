// Station activation and deactivation, and the stop and staff commands that
// the activation route also takes.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/stopping.h"
#include "app/task.h"
#include "barcode/barcode.h"
#include "base/strings.h"
#include "camera/camera_checks.h"
#include "camera/refusal.h"
#include "camera/route_seams.h"
#include "camera/routes.h"
#include "camera/staff_lookup.h"
#include "capture/mode_status.h"
#include "jobs/recording_events.h"
#include "media/storage.h"
#include "orchestrator/station_cameras.h"
#include "store/store.h"
#include "store/webcam_engine.h"
#include "webcam/devices.h"
#include "webcam/engine.h"

namespace camera {

namespace {

constexpr std::string_view kStaffPrefix = "MW.RECORD.STAFF.";
constexpr uint64_t kMinFreeBytes = 1024ull * 1024 * 1024;
constexpr uint64_t kBytesPerMB = 1024ull * 1024;
// An audio source this long or shorter that is no camera and no microphone
// is reported as a missing camera.
constexpr size_t kMaxCameraIDLength = 30;

bool isStopCode(std::string_view code) { return code == "MWSTOP" || code == "STOP" || code == "MW.RECORD.STOP"; }

std::string scannerRequester(const std::string& stationID) { return "loc:" + stationID; }

// ---- One station at a time ----

// Activation and deactivation of one station run one after the other, so
// that its active flag, its scanner and its cameras never disagree. A lock
// lives only while someone holds or waits for it: identifiers posted by
// clients never pile up.
struct StationLock {
  std::mutex mu;
  int users = 0;
};
std::mutex stationLocksMu;
std::map<std::string, StationLock> stationLocks;

class StationGuard {
 public:
  explicit StationGuard(std::string stationID) : stationID_(std::move(stationID)) {
    {
      std::lock_guard lock(stationLocksMu);
      lock_ = &stationLocks[stationID_];
      ++lock_->users;
    }
    lock_->mu.lock();
  }
  ~StationGuard() {
    lock_->mu.unlock();
    std::lock_guard lock(stationLocksMu);
    if (--lock_->users == 0) stationLocks.erase(stationID_);
  }
  StationGuard(const StationGuard&) = delete;
  StationGuard& operator=(const StationGuard&) = delete;

 private:
  std::string stationID_;
  StationLock* lock_ = nullptr;
};

// ---- Requests and replies ----

struct ActivateRequest {
  std::string id;
  std::string locationId;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &ActivateRequest::id), api::field("locationId", &ActivateRequest::locationId)};
  }
};

struct DeactivateRequest {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &DeactivateRequest::id)}; }
};

struct ActivationReply {
  std::string id;
  bool isActive = true;
  std::string audioWarning;
  static constexpr auto jsonFields() {
    using R = ActivationReply;
    return std::tuple{api::field("id", &R::id), api::field("isActive", &R::isActive),
                      api::field("audioWarning", &R::audioWarning)};
  }
};

struct DeactivationReply {
  std::string id;
  bool isActive = false;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &DeactivationReply::id), api::field("isActive", &DeactivationReply::isActive)};
  }
};

struct StopReply {
  int64_t stoppedCount = 0;
  static constexpr auto jsonFields() { return std::tuple{api::field("stoppedCount", &StopReply::stoppedCount)}; }
};

struct StaffReply {
  std::string employee;
  std::string employeeName;
  int64_t updatedCount = 0;
  static constexpr auto jsonFields() {
    using R = StaffReply;
    return std::tuple{api::field("employee", &R::employee), api::field("employeeName", &R::employeeName),
                      api::field("updatedCount", &R::updatedCount)};
  }
};

// ---- Store look-ups ----

int64_t stopPostRecordSeconds(const models::AppSettings& settings) {
  return settings.stopPostRecord > 0 ? settings.stopPostRecord : settings.postRecord;
}

// The post-record seconds of a stop and the stations a command is meant
// for: the one named (active or not), else every active station.
struct CommandTargets {
  int64_t postRecordSeconds = 0;
  std::vector<std::string> stationIDs;
};

CommandTargets commandTargets(const std::string& locationID) {
  return store::Read([&](const store::Config& config) {
    CommandTargets targets{stopPostRecordSeconds(config.Settings), {}};
    for (const models::Location& station : config.Locations) {
      const bool meant = locationID.empty() ? station.isActive : station.id == locationID;
      if (meant) targets.stationIDs.push_back(station.id);
    }
    return targets;
  });
}

void logIfNotSaved(const base::Status& saved) {
  if (!saved) app::Log().Error().Err(saved.error()).Msg("[api] Failed to save configuration");
}

// ---- Commands ----

void runStopCommand(net::ResponseWriter& w, const std::string& code, const std::string& locationID) {
  app::Log().Info().Str("code", code).Str("locID", locationID).Msg("[api] Stop command received");
  const CommandTargets targets = commandTargets(locationID);
  for (const std::string& stationID : targets.stationIDs) {
    // A station without events counts all the same.
    (void)jobs::StopLocationEventWithBuffer(stationID, targets.postRecordSeconds);
  }
  api::Success(w, StopReply{static_cast<int64_t>(targets.stationIDs.size())});
}

void runStaffCommand(net::ResponseWriter& w, const net::Request& r, const std::string& staffID,
                     const std::string& locationID) {
  app::Log().Info().Str("staffID", staffID).Str("locID", locationID).Msg("[api] Staff assignment command received");
  auto staff = confirmPackingStaff(staffID);
  if (!staff) return answer(w, r, staff.error());
  int64_t updated = 0;
  logIfNotSaved(store::UpdateAndSave([&](store::Config& config) {
    for (models::Location& station : config.Locations) {
      const bool meant = locationID.empty() ? station.isActive : station.id == locationID;
      if (!meant) continue;
      station.employee = staffID;
      ++updated;
    }
    return updated > 0;
  }));
  api::Success(w, StaffReply{staffID, staff->name, updated});
}

// ---- Activation checks ----

// The station as the activation checks it, copied under the store lock.
struct StationToActivate {
  std::vector<models::Camera> cameras;  // in the station's order
  std::string employee;
  std::string audioSourceId;
};

std::expected<StationToActivate, Refusal> stationToActivate(const std::string& stationID) {
  return store::Read([&](const store::Config& config) -> std::expected<StationToActivate, Refusal> {
    const models::Location* station = store::FindStation(config, stationID);
    if (station == nullptr) return std::unexpected(translatedRefusal("LOCATION_NOT_FOUND"));
    if (station->cameraIds.empty()) return std::unexpected(translatedRefusal("LOCATION_NO_CAMERAS"));
    StationToActivate copy{{}, station->employee, station->audioSourceId};
    for (const std::string& cameraID : station->cameraIds) {
      const models::Camera* camera = store::FindCamera(config, cameraID);
      if (camera == nullptr) {
        return std::unexpected(translatedRefusal("CAMERA_NOT_FOUND", {{"camID", cameraID}}));
      }
      copy.cameras.push_back(*camera);
    }
    return copy;
  });
}

// Every camera delivers a picture (an RTSP camera may first be found at a
// new address); the codec and size each delivers, for the bring-up. Webcams
// of the worker engine are left to the bring-up.
std::expected<orchestrator::ProbeResults, Refusal> checkCameras(std::vector<models::Camera>& cameras) {
  const RouteSeams seams = currentRouteSeams();
  const bool workerWebcams = store::configuredWebcamEngine() == store::kWebcamEngineWebview2;
  orchestrator::ProbeResults probes;
  for (models::Camera& camera : cameras) {
    if (camera.type == models::kCameraTypeWebcam && workerWebcams) continue;
    models::CameraHealthStatus health = seams.mainStreamHealth(camera);
    if (app::Stopping()) return std::unexpected(stoppingRefusal());
    if (!health.isOnline && moveToRecoveredAddress(camera)) health = seams.mainStreamHealth(camera);
    if (!health.isOnline) {
      app::Log().Warn().Str("cameraID", camera.id).Str("error", health.error).Msg(
          "[api] Camera offline, station not activated");
      return std::unexpected(translatedRefusal("CAMERA_OFFLINE", {{"camID", camera.name}}));
    }
    probes[camera.id] = fmt::format("{}:{}x{}", health.videoCodec, health.width, health.height);
  }
  return probes;
}

// A warning about the station's sound, or "". A source names a camera when
// the camera table has it, whatever its length; any other source is looked
// for among the microphones.
std::string audioSourceWarning(const std::string& source) {
  if (source.empty()) return "";
  if (auto camera = store::GetCameraByID(source)) {
    return cameraHasAudio(*camera) ? "" : "Camera " + camera->name + " không có luồng âm thanh";
  }
  for (const models::WebcamInfo& microphone : webcam::ListMicrophones().audio) {
    if (microphone.value == source || microphone.name == source) return "";
  }
  if (source.size() <= kMaxCameraIDLength) return "Không tìm thấy Camera nguồn âm thanh ID: " + source;
  return "Không tìm thấy Microphone: " + source;
}

// A storage volume with less than 1 GiB free, a full one included, takes no
// recording; one whose free space cannot be read passes.
std::optional<Refusal> diskSpaceRefusal() {
  const std::optional<uint64_t> free = currentRouteSeams().freeBytes(media::GetStoragePath());
  if (!free || *free >= kMinFreeBytes) return std::nullopt;
  return translatedRefusal("DISK_SPACE_LOW", {{"freeMB", std::to_string(*free / kBytesPerMB)},
                                              {"minMB", std::to_string(kMinFreeBytes / kBytesPerMB)}});
}

// ---- Activation steps ----

// The station's scanner port and the cameras it captures with, as marked
// active.
struct ActivatedStation {
  std::string scannerPort;
  std::vector<std::string> cameraIDs;  // recording cameras and the QR camera
};

std::expected<ActivatedStation, Refusal> markActive(const std::string& stationID) {
  std::optional<ActivatedStation> activated;
  logIfNotSaved(store::UpdateAndSave([&](store::Config& config) {
    models::Location* station = store::FindStation(config, stationID);
    if (station == nullptr) return false;
    station->isActive = true;
    activated = ActivatedStation{station->barcodeDeviceId, {station->cameraIds.begin(), station->cameraIds.end()}};
    if (!station->qrcodeCameraId.empty()) activated->cameraIDs.push_back(station->qrcodeCameraId);
    return true;
  }));
  if (!activated) return std::unexpected(translatedRefusal("LOCATION_NOT_FOUND"));
  return std::move(*activated);
}

// The station's scanner port when it was found and marked inactive.
std::optional<std::string> markInactive(const std::string& stationID) {
  std::optional<std::string> scannerPort;
  logIfNotSaved(store::UpdateAndSave([&](store::Config& config) {
    models::Location* station = store::FindStation(config, stationID);
    if (station == nullptr) return false;
    scannerPort = station->barcodeDeviceId;
    station->isActive = false;
    return true;
  }));
  return scannerPort;
}

std::set<std::string> capturingCameras(const std::vector<std::string>& cameraIDs) {
  const auto captureState = currentRouteSeams().captureState;
  std::set<std::string> capturing;
  for (const std::string& id : cameraIDs) {
    if (!id.empty() && captureState(id).first) capturing.insert(id);
  }
  return capturing;
}

bool neededByActiveStation(const store::Config& config, const std::string& cameraID) {
  return std::any_of(config.Locations.begin(), config.Locations.end(), [&](const models::Location& station) {
    return station.isActive && (std::find(station.cameraIds.begin(), station.cameraIds.end(), cameraID) !=
                                    station.cameraIds.end() ||
                                station.qrcodeCameraId == cameraID);
  });
}

// After a failed bring-up: the cameras it started stop again, unless an
// active station needs them by now.
void stopStartedCameras(const ActivatedStation& station, const std::set<std::string>& capturedBefore) {
  std::vector<std::string> started;
  store::Read([&](const store::Config& config) {
    for (const std::string& id : station.cameraIDs) {
      const bool seen = std::find(started.begin(), started.end(), id) != started.end();
      if (!id.empty() && !seen && !capturedBefore.contains(id) && !neededByActiveStation(config, id)) {
        started.push_back(id);
      }
    }
  });
  const auto stopCamera = currentRouteSeams().stopCamera;
  for (const std::string& id : started) (void)stopCamera(id);
}

void activateStation(net::ResponseWriter& w, const net::Request& r, const std::string& stationID,
                     const std::string& postedID) {
  const StationGuard guard(stationID);
  auto station = stationToActivate(stationID);
  if (!station) return answer(w, r, station.error());
  if (!station->employee.empty()) {
    if (auto staff = confirmPackingStaff(station->employee); !staff) return answer(w, r, staff.error());
  }
  auto probes = checkCameras(station->cameras);
  if (!probes) return answer(w, r, probes.error());
  const std::string audioWarning = audioSourceWarning(station->audioSourceId);
  if (auto refusal = diskSpaceRefusal()) return answer(w, r, *refusal);
  if (app::Stopping()) return answer(w, r, stoppingRefusal());

  // From the moment the station is active until its cameras have written
  // their first video, an order scanned there waits for them.
  auto bringUp = std::make_unique<orchestrator::StationBringUp>(stationID);
  auto activated = markActive(stationID);
  if (!activated) return answer(w, r, activated.error());
  const std::string requester = scannerRequester(stationID);
  if (!activated->scannerPort.empty()) barcode::StartListening(requester, activated->scannerPort);
  const std::set<std::string> capturedBefore = capturingCameras(activated->cameraIDs);
  auto undo = [&] {
    (void)markInactive(stationID);
    if (!activated->scannerPort.empty()) barcode::StopListening(requester, activated->scannerPort);
    stopStartedCameras(*activated, capturedBefore);
  };
  auto ready = orchestrator::EnsureLocationCamerasReady(stationID, true, *probes);
  if (app::Stopping()) {
    undo();
    return answer(w, r, stoppingRefusal());
  }
  if (!ready) {
    undo();
    app::Log().Warn().Err(ready.error()).Str("locID", stationID).Msg("[api] Location activation failed");
    return api::ErrorWithData(w, 503, "WEBCAM_UNAVAILABLE", nullptr, ready.error());
  }
  orchestrator::endBringUpOnceCamerasWrite(std::move(bringUp), stationID);

  if (!app::SleepFor(currentRouteSeams().settleWait, app::StoppingToken())) {
    undo();
    return answer(w, r, stoppingRefusal());
  }
  api::Success(w, ActivationReply{postedID, true, audioWarning});
  capture::broadcastLocationStatus(stationID, true, "manual", "", "");
}

}  // namespace

void activeLocationHandler(net::ResponseWriter& w, net::Request& r) {
  ActivateRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());

  // "<station or code>:<station>": the second piece names the station a
  // command is meant for; further pieces are ignored.
  const std::vector<std::string> pieces = base::Split(request.id, ":");
  const std::string first = pieces.front();
  std::string locationID = request.locationId;
  if (pieces.size() > 1 && !pieces[1].empty()) locationID = pieces[1];

  if (isStopCode(first)) return runStopCommand(w, first, locationID);
  if (first.starts_with(kStaffPrefix)) return runStaffCommand(w, r, first.substr(kStaffPrefix.size()), locationID);
  activateStation(w, r, first, request.id);
}

void inactiveLocationHandler(net::ResponseWriter& w, net::Request& r) {
  DeactivateRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
  const std::string& stationID = request.id;

  const StationGuard guard(stationID);
  const int64_t postRecordSeconds =
      store::Read([](const store::Config& config) { return stopPostRecordSeconds(config.Settings); });
  (void)jobs::StopLocationEventWithBuffer(stationID, postRecordSeconds);
  const std::optional<std::string> scannerPort = markInactive(stationID);
  if (scannerPort && !scannerPort->empty()) barcode::StopListening(scannerRequester(stationID), *scannerPort);
  orchestrator::CheckAndStopOrphanedCameras(stationID, postRecordSeconds);
  api::Success(w, DeactivationReply{stationID, false});
  capture::broadcastLocationStatus(stationID, false, "manual", "", "");
}

}  // namespace camera
