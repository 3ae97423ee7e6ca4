#include "orchestrator/order_recording.h"

#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/stopping.h"
#include "app/task.h"
#include "jobs/event_jobs.h"
#include "jobs/recording_events.h"
#include "media/sound.h"
#include "media/storage.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/module_log.h"
#include "orchestrator/order_lookup.h"
#include "orchestrator/proof_videos.h"
#include "orchestrator/seams.h"
#include "orchestrator/station_cameras.h"
#include "orchestrator/station_notices.h"
#include "platform/disk.h"
#include "store/store.h"

namespace orchestrator {

namespace {

// How often the registration failure sound plays.
constexpr int kFailureSoundRepeats = 3;
constexpr uint64_t kBytesPerMiB = 1024 * 1024;

// "<station>:<code>" of the orders whose registration and start are under
// way, so that a code scanned twice in a row registers once.
std::mutex inFlightOrdersMu;
std::set<std::string> inFlightOrders;

class InFlightOrder {
 public:
  explicit InFlightOrder(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(inFlightOrdersMu);
    entered_ = inFlightOrders.insert(key_).second;
  }
  ~InFlightOrder() {
    if (!entered_) return;
    std::lock_guard lock(inFlightOrdersMu);
    inFlightOrders.erase(key_);
  }
  InFlightOrder(const InFlightOrder&) = delete;
  InFlightOrder& operator=(const InFlightOrder&) = delete;

  bool entered() const { return entered_; }

 private:
  std::string key_;
  bool entered_ = false;
};

// What the order path reads of the store, copied under its read lock.
struct OrderContext {
  std::optional<models::Location> station;
  models::AppSettings settings;
};

OrderContext readOrderContext(const std::string& locationID) {
  return store::Read([&](const store::Config& config) {
    OrderContext context;
    context.settings = config.Settings;
    for (const models::Location& station : config.Locations) {
      if (station.id == locationID) {
        context.station = station;
        break;
      }
    }
    return context;
  });
}

models::AppSettings settingsNow() { return store::Settings(); }

std::vector<cloud::CameraRole> rolesOf(const models::Location& station) {
  std::vector<cloud::CameraRole> roles;
  for (size_t i = 0; i < station.cameraIds.size(); ++i) {
    if (station.cameraIds.size() == 1) {
      roles.emplace_back(cloud::kRoleSingle);
    } else {
      roles.emplace_back(i == 0 ? cloud::kRoleMain : cloud::kRoleSub);
    }
  }
  return roles;
}

void reportRegistrationFailure(const models::Location& station, const std::string& code, const base::Error& error) {
  log().Error().Err(error).Str("locID", station.id).Msg("[orchestrator] Cloud registration failed, rolling back");
  media::PlaySoundByIDRepeated("system_error", station.audioDevice, 0, kFailureSoundRepeats);
  broadcastInTask("orchestrator/error",
                  api::Json{{"locationId", station.id}, {"error", error.message()}, {"code", code}});
  // The previous order's events end now, without post-record time.
  (void)jobs::StopLocationEventWithBuffer(station.id, 0);
}

void playStartSound(const models::Location& station) {
  if (station.startSound.empty()) return;
  app::Go([sound = station.startSound, device = station.audioDevice] {
    if (auto played = media::PlaySoundByID(sound, device, 0); !played) {
      log().Warn().Err(played.error()).Str("soundID", sound).Str("device", device).Msg(
          "[orchestrator] Failed to auto-play start sound");
    }
  });
}

// The event parameters shared by the cameras of one order.
struct OrderEvent {
  std::string locationID;
  std::string code;
  std::string videoType;
  int64_t unixNano = 0;
  int64_t maxMinutes = 0;
};

// A proof video that records nothing (the cloud gave its file name badly,
// or its camera's event could not start) gets a job in "ERROR" with the
// reason, so that the order does not vanish without a trace.
void enterFailedJob(const OrderEvent& order, const std::string& cameraID, const std::string& proofID,
                    const base::Error& reason) {
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = proofID;
  job->locationId = order.locationID;
  job->cameraId = cameraID;
  job->code = order.code;
  job->startTime = base::Now();
  job->endTime = job->startTime;
  job->videoType = order.videoType;
  job->unixNano = order.unixNano;
  job->maxMinutes = order.maxMinutes;
  job->status = std::string(models::kJobError);
  job->error = reason.message();
  jobs::AddJob(std::move(job));
}

void reportFailedStart(const OrderEvent& order, const std::string& cameraID, const base::Error& reason) {
  broadcastInTask("orchestrator/error", api::Json{{"locationId", order.locationID},
                                                  {"cameraId", cameraID},
                                                  {"error", reason.message()},
                                                  {"code", order.code}});
}

// A camera of the order whose event did not start, and why.
struct FailedCamera {
  size_t index;
  base::Error reason;
};

// What became of an order's events: they record (a camera that could not
// start aside), or none started because their jobs cannot be stored or
// the service is stopping.
struct OrderStart {
  std::optional<base::Error> refused;
  std::vector<FailedCamera> failedCameras;
};

OrderStart startOrderEvents(const OrderEvent& order, const models::Location& station, const ProofVideoGroup& group) {
  OrderStart outcome;
  std::vector<jobs::RecordEventStart> starts;
  std::vector<size_t> cameraOfStart;
  for (size_t k = 0; k < station.cameraIds.size() && k < group.proofIds.size(); ++k) {
    const auto& path = group.filePaths[k];
    if (!path) {
      log().Error().Err(path.error()).Str("proofID", group.proofIds[k]).Str("camID", station.cameraIds[k]).Msg(
          "[orchestrator] Refused the clip path of a proof video");
      outcome.failedCameras.push_back({k, path.error()});
      continue;
    }
    starts.push_back({.locationID = order.locationID,
                      .cameraID = station.cameraIds[k],
                      .proofID = group.proofIds[k],
                      .maxMinutes = order.maxMinutes,
                      .code = order.code,
                      .videoType = order.videoType,
                      .unixNano = order.unixNano,
                      .filePath = *path});
    cameraOfStart.push_back(k);
  }
  const std::vector<base::Status> started = jobs::StartRecordEvents(starts);
  for (size_t i = 0; i < started.size(); ++i) {
    if (started[i]) continue;
    const base::Error& reason = started[i].error();
    if (jobs::IsNotStored(reason) || reason.Is(app::kServiceStopping)) {
      outcome.refused = reason;
      return outcome;
    }
    outcome.failedCameras.push_back({cameraOfStart[i], reason});
  }
  return outcome;
}

// A camera whose event cannot start has the previous order's event ended,
// which would otherwise run on to its time limit, and its proof video a
// failed job; the error sound plays once for the order.
void reportFailedCameras(const OrderEvent& order, const models::Location& station, const ProofVideoGroup& group,
                         const std::vector<FailedCamera>& failedCameras) {
  for (const FailedCamera& failed : failedCameras) {
    const std::string& cameraID = station.cameraIds[failed.index];
    log().Warn().Err(failed.reason).Str("locID", order.locationID).Str("camID", cameraID).Msg(
        "[orchestrator] Recording event did not start");
    (void)jobs::EndCameraEvent(order.locationID, cameraID);
    enterFailedJob(order, cameraID, group.proofIds[failed.index], failed.reason);
    reportFailedStart(order, cameraID, failed.reason);
  }
  if (!failedCameras.empty()) playSound("system_error", station.audioDevice);
}

// An order that cannot be kept (its jobs cannot be stored, or its clip
// would find no room on the storage disk) is refused the way a failed
// registration is: the packer hears the error and the page says why, and
// the station's earlier events end at once.
void reportNotRecorded(const models::Location& station, const std::string& code, const base::Error& error,
                       const char* logMessage) {
  log().Error().Err(error).Str("locID", station.id).Str("code", code).Msg(logMessage);
  media::PlaySoundByIDRepeated("system_error", station.audioDevice, 0, kFailureSoundRepeats);
  broadcastInTask("orchestrator/error",
                  api::Json{{"locationId", station.id},
                            {"error", "the order " + code + " was not recorded: " + error.message()},
                            {"code", code}});
  (void)jobs::StopLocationEventWithBuffer(station.id, 0);
}

// Why the order's clip could not be kept in the storage folder, or none: no
// clip can be made in the folder (media::StorageFolderOnDisk), or its disk
// has less than kMinFreeStorageMiB free. A disk whose free space cannot be
// read does not hold the order back.
std::optional<base::Error> storageRefusal() {
  const std::string folder = media::GetStoragePath();
  const auto onDisk = media::StorageFolderOnDisk(folder);
  if (!onDisk) return onDisk.error();
  const auto usage = platform::VolumeSpace(*onDisk);
  if (!usage) {
    log()
        .Warn()
        .Err(usage.error())
        .Str("path", folder)
        .Msg("[orchestrator] The free space of the storage disk is unknown, recording anyway");
    return std::nullopt;
  }
  if (usage->free >= media::kMinFreeStorageMiB * kBytesPerMiB) return std::nullopt;
  return base::Error(fmt::format("not enough space on the storage disk for its clip ({} MiB free, {} MiB needed)",
                                 usage->free / kBytesPerMiB, media::kMinFreeStorageMiB));
}

bool refuseWhenStopping(const std::string& locationID, const std::string& code) {
  if (!app::Stopping()) return false;
  log().Warn().Str("locID", locationID).Str("code", code).Msg(
      "[orchestrator] The service is stopping, the order is not recorded");
  return true;
}

}  // namespace

base::Status recordOrder(const std::string& locationID, const std::string& code) {
  const base::Time scannedAt = base::Now();
  const OrderContext context = readOrderContext(locationID);
  if (!context.station) {
    log().Error().Str("locID", locationID).Msg("[orchestrator] Location not found");
    return base::Fail("location not found");
  }
  const models::Location& station = *context.station;
  if (!station.isActive) {
    log().Warn().Str("locID", locationID).Msg("[orchestrator] Aborted: Location is NOT active");
    return base::Fail("location is not active");
  }
  // The item gate: a station whose current order is not fully scanned takes
  // no new order.
  if (context.settings.enableItemChecking) {
    if (const std::optional<int64_t> orderID = incompleteOrderOf(locationID)) {
      log().Warn().Str("locID", locationID).Int("orderID", *orderID).Msg(
          "[orchestrator] Blocked: Current order items not fully scanned");
      const std::string& sound = context.settings.itemCheckErrorSound;
      playSound(sound.empty() ? "system_error" : sound, station.audioDevice);
      broadcastInTask("item-check/error", api::Json{{"locationId", locationID},
                                                    {"error", "CURRENT_ORDER_INCOMPLETE"},
                                                    {"orderId", *orderID}});
      return base::Fail("current order incomplete");
    }
  }
  if (jobs::IsCodeRecording(locationID, code)) return base::Ok();
  if (jobs::HasJobWithCode(code)) {
    const std::string sound = settingsNow().rerecordOrderSound;
    if (!sound.empty()) playSound(sound, station.audioDevice);
  }
  InFlightOrder inFlight(locationID + ":" + code);
  if (!inFlight.entered()) return base::Ok();
  if (refuseWhenStopping(locationID, code)) return base::Fail(app::kServiceStopping);
  if (auto refused = storageRefusal()) {
    reportNotRecorded(station, code, *refused,
                      "[orchestrator] The storage folder cannot keep the order's clip, the order is not recorded");
    return std::unexpected(*refused);
  }
  // A data disk that cannot store the order's jobs refuses it before the
  // cloud registers a proof video that nothing would ever record; one that
  // fills during the registration is caught as the events start.
  if (auto room = jobs::checkRoomForRecordingStarts(station.cameraIds.size()); !room) {
    reportNotRecorded(station, code, room.error(),
                      "[orchestrator] The order's jobs cannot be stored, the order is not recorded");
    return std::unexpected(room.error());
  }

  const base::Context ctx = base::Context::WithTimeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(currentSeams().registrationDeadline));
  auto group = createProofVideoGroup(ctx, code, station.videoType, context.settings.saveMode, station.employee,
                                     rolesOf(station));
  if (!group) {
    reportRegistrationFailure(station, code, group.error());
    return std::unexpected(group.error());
  }

  const models::AppSettings settings = settingsNow();
  const OrderEvent order{locationID,
                         code,
                         station.videoType,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(scannedAt.time_since_epoch()).count(),
                         settings.maxEventDuration};
  // An activation may still be starting the station's cameras: the events
  // start once they capture.
  const bool broughtUp = waitForStationBringUp(locationID, currentSeams().bringUpDeadline);
  if (refuseWhenStopping(locationID, code)) return base::Fail(app::kServiceStopping);
  if (!broughtUp) {
    log().Warn().Str("locID", locationID).Msg("[orchestrator] Station cameras still starting, recording anyway");
  }
  const OrderStart started = startOrderEvents(order, station, *group);
  if (started.refused) {
    if (jobs::IsNotStored(*started.refused)) {
      reportNotRecorded(station, code, *started.refused,
                        "[orchestrator] The order's jobs cannot be stored, the order is not recorded");
    }
    return std::unexpected(*started.refused);
  }
  reportFailedCameras(order, station, *group, started.failedCameras);
  // The packer starts on this sound: it plays once the order's jobs are on
  // the disk, so that a power cut after it cannot lose the recording.
  playStartSound(station);
  // Looked up once the order records: an order refused above is not shown.
  if (settings.getOrderInfo) {
    app::Go([station, code, autoMark = settings.autoMarkOrderPacked] {
      processOrderLifecycle(station, code, autoMark);
    });
  }
  (void)EnsureLocationCamerasReady(locationID, true);
  log().Info().Str("locID", locationID).Str("code", code).Msg("[orchestrator] Orchestration completed successfully");
  return base::Ok();
}

}  // namespace orchestrator
