/*
 * Starts, stops and watches the cameras of packing stations. EnsureLocationCamerasReady copies
 * what it needs out of the store under its read lock into CamTask records and a list of active
 * stations. It then assigns audio and calls the start seam after the lock is released.
 * Deactivation marks a station inactive, and a background task later stops the cameras that no
 * active station needs, unless they were started by hand. A process-wide count per station tracks
 * bring-ups: StationBringUp objects raise and lower it, and waitForStationBringUp blocks on a
 * condition variable until the station has none.
 */
#include "orchestrator/station_cameras.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/stopping.h"
#include "app/task.h"
#include "base/strings.h"
#include "capture/mode_status.h"
#include "jobs/recording_events.h"
#include "orchestrator/module_log.h"
#include "orchestrator/seams.h"
#include "store/store.h"

namespace orchestrator {

namespace {

// Modes last this long when the settings' maxCameraUptime is below 1 minute.
constexpr int64_t kDefaultUptimeMinutes = 45;
// The orphan check waits this long beyond its caller's delay.
constexpr int64_t kOrphanCheckWaitSeconds = 5;
// How often a bring-up looks whether its cameras have written their first video.
constexpr auto kFirstDataPoll = std::chrono::milliseconds(100);

// One camera start, prepared under the store lock and carried out after it.
struct CamTask {
  // A copy of the stored camera, so the start can use it after the store lock is released.
  models::Camera cam;
  std::vector<capture::CameraStartMode> modes;
  std::string codec;
  // Width and height from the probe; they stay 0 when there was no probe or it could not be read.
  int w = 0;
  int h = 0;
};

struct AudioAssignment {
  // The audio source id: a camera id for a camera's own sound, or the name of a machine
  // microphone.
  std::string ID;
  std::string Type;  // "micrortsp" or "microphone"
};

template <class List>
bool contains(const List& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The modes of each camera of the station, in the station's order.
std::vector<std::pair<std::string, std::vector<std::string>>> modesPerCamera(const models::Location& station,
                                                                            bool withQR) {
  // A vector rather than a map keeps the cameras in the order the station lists them.
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
  auto add = [&](const std::string& cameraID, std::string_view mode) {
    auto it = std::find_if(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first == cameraID; });
    // A camera appears once even when the station lists it twice or it is also the QR camera, and
    // its modes accumulate: a camera in cameraIds that is also qrcodeCameraId gets "record" and
    // then "qr".
    if (it == wanted.end()) it = wanted.insert(wanted.end(), {cameraID, {}});
    if (!contains(it->second, std::string(mode))) it->second.emplace_back(mode);
  };
  for (const std::string& cameraID : station.cameraIds) {
    if (!cameraID.empty()) add(cameraID, capture::kModeRecord);
  }
  if (withQR && !station.qrcodeCameraId.empty()) add(station.qrcodeCameraId, capture::kModeQR);
  return wanted;
}

// "h264:1920x1080" -> codec, width and height; unreadable numbers stay 0.
void applyProbe(const std::string& probe, CamTask& task) {
  const std::vector<std::string> pieces = base::Split(probe, ":");
  task.codec = pieces[0];
  if (pieces.size() < 2) return;
  const std::string& size = pieces[1];
  const size_t x = size.find('x');
  if (x == std::string::npos) return;
  int width = 0, height = 0;
  const char* begin = size.data();
  // The width must fill all of the text before the 'x': "19a0x1080" leaves both numbers at 0,
  // while "1920x10a" keeps width 1920 and height 0.
  if (auto [end, ec] = std::from_chars(begin, begin + x, width); ec != std::errc() || end != begin + x) return;
  task.w = width;
  const char* rest = begin + x + 1;
  const char* last = begin + size.size();
  if (auto [end, ec] = std::from_chars(rest, last, height); ec == std::errc() && end == last) task.h = height;
}

// Which camera records which audio, over every active station. A source
// that the camera table holds is that camera's sound, whatever its length;
// a microphone of the machine is recorded by the station's first free
// camera; any other source (a camera deleted since, a microphone unplugged)
// records nothing, as the activation's warning told.
std::map<std::string, AudioAssignment> assignAudio(const std::vector<models::Location>& activeStations,
                                                   const std::set<std::string>& cameraIDs) {
  std::map<std::string, AudioAssignment> assigned;
  // The microphone list is fetched at most once per call, and only when some station's source is
  // not a known camera.
  std::optional<std::vector<std::string>> microphones;
  auto isMicrophone = [&](const std::string& source) {
    if (!microphones) {
      // An unset seam counts as a machine with no microphones.
      const auto list = currentSeams().listMicrophones;
      microphones = list ? list() : std::vector<std::string>{};
    }
    return contains(*microphones, source);
  };
  // A camera is free when it has an id and no earlier station's audio is assigned to it, so store
  // order decides which station gets a shared camera first.
  auto free = [&](const std::string& cameraID) { return !cameraID.empty() && !assigned.contains(cameraID); };
  for (const models::Location& station : activeStations) {
    const std::string& source = station.audioSourceId;
    if (source.empty()) continue;
    if (cameraIDs.contains(source)) {
      // A camera's own sound is assigned to that camera even when another station already put a
      // microphone on it, replacing that entry.
      assigned[source] = {source, "micrortsp"};
      continue;
    }
    if (!isMicrophone(source)) continue;
    std::string chosen;
    for (const std::string& cameraID : station.cameraIds) {
      if (free(cameraID)) {
        chosen = cameraID;
        break;
      }
    }
    // When every recording camera already carries audio, the QR camera is tried next and then the
    // primary camera.
    if (chosen.empty() && free(station.qrcodeCameraId)) chosen = station.qrcodeCameraId;
    if (chosen.empty() && free(station.primaryCameraId)) chosen = station.primaryCameraId;
    // When no camera is free, the microphone is recorded nowhere.
    if (!chosen.empty()) assigned[chosen] = {source, "microphone"};
  }
  return assigned;
}

// Whether an active station records with the camera or reads codes with it.
// The caller holds the store lock.
bool neededByActiveStation(const store::Config& config, const std::string& cameraID) {
  for (const models::Location& station : config.Locations) {
    if (station.isActive && (contains(station.cameraIds, cameraID) || station.qrcodeCameraId == cameraID)) {
      return true;
    }
  }
  return false;
}

// The cameras of the station that no active station needs, collected under
// the store lock; none when the station is unknown.
std::vector<std::string> orphanedCameras(const std::string& locationID) {
  return store::Read([&](const store::Config& config) -> std::vector<std::string> {
    const models::Location* station = store::FindStation(config, locationID);
    if (station == nullptr) return {};
    // The QR camera joins the candidates once, so it is checked even when it does not record.
    std::vector<std::string> candidates(station->cameraIds.begin(), station->cameraIds.end());
    if (!station->qrcodeCameraId.empty() && !contains(candidates, station->qrcodeCameraId)) {
      candidates.push_back(station->qrcodeCameraId);
    }
    std::vector<std::string> orphans;
    for (const std::string& cameraID : candidates) {
      // While the station itself is active, neededByActiveStation keeps all of its cameras; a
      // camera listed twice is reported once.
      if (!cameraID.empty() && !neededByActiveStation(config, cameraID) && !contains(orphans, cameraID)) {
        orphans.push_back(cameraID);
      }
    }
    return orphans;
  });
}

void stopOrphanedCameras(const std::string& locationID) {
  // The seams are read once, so every camera in this pass is handled by the same set.
  const Seams seams = currentSeams();
  // Stopped after the store lock is released: a stop waits for a process.
  for (const std::string& cameraID : orphanedCameras(locationID)) {
    // An unset manual check counts as not manual.
    if (seams.isCameraManual && seams.isCameraManual(cameraID)) {
      log().Debug().Str("cameraID", cameraID).Str("triggerLoc", locationID).Msg(
          "[recording] Camera is no longer needed by any active location, but keeping it running because it was "
          "started manually");
      continue;
    }
    log().Debug().Str("cameraID", cameraID).Str("triggerLoc", locationID).Msg(
        "[recording] Stopping orphaned camera (it is no longer needed by any active location)");
    // The stop's result is dropped, so one failed stop does not keep the rest from being stopped.
    if (seams.stopCamera) (void)seams.stopCamera(cameraID);
  }
}

// The active stations that use the camera, in store order.
std::vector<std::string> activeStationsUsing(const std::string& cameraID, bool asQRCamera) {
  return store::Read([&](const store::Config& config) {
    std::vector<std::string> stations;
    for (const models::Location& station : config.Locations) {
      // asQRCamera widens the match to stations that use the camera only to read codes; a failure
      // passes false and a timeout passes true.
      const bool uses = contains(station.cameraIds, cameraID) || (asQRCamera && station.qrcodeCameraId == cameraID);
      if (station.isActive && uses) stations.push_back(station.id);
    }
    return stations;
  });
}

// The stations whose cameras are being brought up, with how many bring-ups
// each has under way; an entry goes when its last one ends.
std::mutex bringUpsMu;
// Signalled after each count drops, so waiters recheck whether their station is still listed.
std::condition_variable_any bringUpsChanged;
std::map<std::string, int> bringUps;

}  // namespace

StationBringUp::StationBringUp(std::string locationID) : locationID_(std::move(locationID)) {
  std::lock_guard lock(bringUpsMu);
  // An entry starts at zero through operator[], so two bring-ups of one station give a count of 2.
  ++bringUps[locationID_];
}

StationBringUp::~StationBringUp() {
  {
    std::lock_guard lock(bringUpsMu);
    // The entry is erased when the count reaches zero, so waitForStationBringUp only needs to test
    // whether the key exists.
    if (auto it = bringUps.find(locationID_); it != bringUps.end() && --it->second <= 0) bringUps.erase(it);
  }
  // Notified outside the lock, so woken waiters can take the lock at once.
  bringUpsChanged.notify_all();
}

// The camera ids are copied under the store lock before the task starts, so cameras added to the
// station later are not watched.
void endBringUpOnceCamerasWrite(std::unique_ptr<StationBringUp> bringUp, const std::string& locationID) {
  std::vector<std::string> cameras;
  store::Read([&](const store::Config& config) {
    if (const models::Location* station = store::FindStation(config, locationID)) cameras = station->cameraIds;
  });
  // The unique owner becomes shared so the copyable lambda can hold it; the bring-up ends, and
  // waiters wake, when the last copy of the lambda is destroyed.
  std::shared_ptr<StationBringUp> held = std::move(bringUp);
  app::Go([held, locationID, cameras] {
    const Seams seams = currentSeams();
    // Without a first-data check, the task returns at once and so ends the bring-up without
    // waiting.
    if (!seams.awaitsFirstData) return;
    auto anyAwaits = [&] {
      return std::any_of(cameras.begin(), cameras.end(),
                         [&](const std::string& id) { return !id.empty() && seams.awaitsFirstData(id); });
    };
    // The deadline is measured from when this task starts polling, not from when the cameras were
    // started.
    const auto deadline = std::chrono::steady_clock::now() + seams.bringUpDeadline;
    while (anyAwaits()) {
      // At the deadline the bring-up ends anyway, with a warning, so a camera that never writes
      // cannot hold orders back without limit.
      if (std::chrono::steady_clock::now() >= deadline) {
        log().Warn().Str("locID", locationID).Msg("[orchestrator] Station cameras wrote no video yet, bring-up ended");
        return;
      }
      std::this_thread::sleep_for(kFirstDataPoll);
    }
  });
}

bool waitForStationBringUp(const std::string& locationID, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(bringUpsMu);
  // A stopping service starts no recording: the wait ends with it.
  return bringUpsChanged.wait_for(lock, app::StoppingToken(), timeout, [&] { return !bringUps.contains(locationID); });
}

base::Status EnsureLocationCamerasReady(const std::string& locationID, bool withQR,
                                        const std::optional<ProbeResults>& probes) {
  std::vector<CamTask> tasks;
  std::vector<models::Location> activeStations;
  std::set<std::string> cameraIDs;
  const bool active = store::Read([&](const store::Config& config) {
    const models::Location* station = store::FindStation(config, locationID);
    if (station == nullptr || !station->isActive) return false;
    const int64_t uptime = config.Settings.maxCameraUptime;
    // A maxCameraUptime of 0 or below becomes 45 minutes; larger values are narrowed to int.
    const int duration = static_cast<int>(uptime < 1 ? kDefaultUptimeMinutes : uptime);

    for (const auto& [cameraID, modeNames] : modesPerCamera(*station, withQR)) {
      const models::Camera* cam = store::FindCamera(config, cameraID);
      // Camera ids that the camera table no longer holds are skipped without an error.
      if (cam == nullptr) continue;
      CamTask task{*cam, {}, "", 0, 0};
      // Every mode gets the same duration, with the third field set to true.
      for (const std::string& name : modeNames) task.modes.push_back({name, duration, true});
      if (probes) {
        if (auto probe = probes->find(cameraID); probe != probes->end()) applyProbe(probe->second, task);
      }
      tasks.push_back(std::move(task));
    }
    for (const models::Location& other : config.Locations) {
      // All active stations are copied, not only this one, because audio is assigned across every
      // active station.
      if (other.isActive) activeStations.push_back(other);
    }
    for (const models::Camera& cam : config.Cameras) cameraIDs.insert(cam.id);
    return true;
  });
  // An unknown or inactive station is not an error.
  if (!active) return base::Ok();

  const std::map<std::string, AudioAssignment> audio = assignAudio(activeStations, cameraIDs);
  const Seams seams = currentSeams();
  base::Status first = base::Ok();
  for (const CamTask& task : tasks) {
    AudioAssignment assignment;
    // A camera with no assignment gets an empty source id and type.
    if (auto it = audio.find(task.cam.id); it != audio.end()) assignment = it->second;
    if (!seams.startCamera) continue;
    auto started =
        seams.startCamera(task.cam, task.modes, false, task.codec, task.w, task.h, assignment.ID, assignment.Type);
    // Only the first failure is kept, and the remaining starts still run.
    if (!started && first) first = started;
  }
  return first;
}

void CheckAndStopOrphanedCameras(const std::string& locationID, int64_t delaySeconds) {
  // The wait is the delay plus 5, in units of the seams' second: a delay of 10 waits 15 of them.
  const std::chrono::nanoseconds wait = currentSeams().second * (delaySeconds + kOrphanCheckWaitSeconds);
  app::Go([locationID, wait] {
    // The sleep runs in a task of its own, so the caller returns at once.
    std::this_thread::sleep_for(wait);
    stopOrphanedCameras(locationID);
  });
}

void DeactivateLocationInternal(const std::string& locationID, const std::string& reason,
                                const std::string& ffmpegCmd, const std::string& ffmpegErr) {
  (void)jobs::StopLocationEventWithBuffer(locationID, 0);
  bool found = false;
  (void)store::UpdateAndSave([&](store::Config& config) {
    models::Location* station = store::FindStation(config, locationID);
    found = station != nullptr;
    if (found) station->isActive = false;
    return found;
  });
  // An unknown station gets neither the orphan check nor a status broadcast, although its events
  // were already asked to stop.
  if (!found) return;
  // A delay of 0 still waits the orphan check's 5 extra seconds.
  CheckAndStopOrphanedCameras(locationID, 0);
  capture::broadcastLocationStatus(locationID, false, reason, ffmpegCmd, ffmpegErr);
}

void handleCameraFailure(const std::string& cameraID, const std::string& reason, const std::string& ffmpegCmd,
                         const std::string& ffmpegErr) {
  // The station list is taken once; each deactivation then reads and writes the store on its own.
  for (const std::string& locationID : activeStationsUsing(cameraID, false)) {
    log().Warn().Str("locID", locationID).Str("camID", cameraID).Str("reason", reason).Msg(
        "[watchdog] Location forced to inactive due to camera failure");
    DeactivateLocationInternal(locationID, reason, ffmpegCmd, ffmpegErr);
  }
}

void handleCameraTimeout(const std::string& cameraID) {
  for (const std::string& locationID : activeStationsUsing(cameraID, true)) {
    log().Info().Str("locID", locationID).Str("camID", cameraID).Msg(
        "[orchestrator] Location deactivated due to maxCameraUptime timeout");
    DeactivateLocationInternal(locationID, "timeout", "", "");
  }
}

}  // namespace orchestrator
