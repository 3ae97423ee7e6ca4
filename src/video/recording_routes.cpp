// Recording by hand at a station, the capture of single cameras by hand, and
// what is capturing and which event jobs exist.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/stopping.h"
#include "app/task.h"
#include "base/context.h"
#include "base/strings.h"
#include "capture/recorder.h"
#include "capture/watchdog.h"
#include "jobs/event_jobs.h"
#include "jobs/recording_events.h"
#include "media/sound.h"
#include "orchestrator/proof_videos.h"
#include "orchestrator/station_cameras.h"
#include "store/store.h"
#include "video/hooks.h"
#include "video/routes.h"
#include "video/seams.h"
#include "webcam/runtime.h"

namespace video {

namespace {

// How many times the error sound plays when registering the proof videos with the cloud fails.
constexpr int kFailureSoundRepeats = 3;

// ---- Records ----

struct RecordStartRequest {
  std::string locationId;
  std::vector<std::string> cameraIds;  // in the order their proof videos are registered
  std::string id;                      // the order code
  std::string videoType;               // empty: the station's
  // Read for the callers' sake, not used: the clip window follows the
  // start and end times alone.
  int64_t preRecord = 0;
  int64_t postRecord = 0;

  // Maps each JSON key to its member; used when the request body is bound.
  static constexpr auto jsonFields() {
    using R = RecordStartRequest;
    using api::field;
    return std::tuple{field("locationId", &R::locationId), field("cameraIds", &R::cameraIds), field("id", &R::id),
                      field("videoType", &R::videoType), field("preRecord", &R::preRecord),
                      field("postRecord", &R::postRecord)};
  }
};

// One entry of the start reply per requested camera, in request order; error is left out of the
// JSON when it is empty, as it is on success.
struct CamResult {
  std::string cameraId;
  std::string proofId;
  std::string status;  // "success" or "error"
  std::string error;

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("cameraId", &CamResult::cameraId), field("proofId", &CamResult::proofId),
                      field("status", &CamResult::status), field("error", &CamResult::error, api::kOmitEmpty)};
  }
};

struct RecordStopReply {
  std::string locationId;
  static constexpr auto jsonFields() { return std::tuple{api::field("locationId", &RecordStopReply::locationId)}; }
};

// One element of the camera start body: the camera's id and the capture modes to start on it.
struct CameraStartRef {
  std::string id;
  std::vector<capture::CameraStartMode> modes;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &CameraStartRef::id), api::field("modes", &CameraStartRef::modes)};
  }
};

struct CameraStartResult {
  std::string id;
  std::string status;
  std::string message;  // only on failure
  static constexpr auto jsonFields() {
    using R = CameraStartResult;
    return std::tuple{api::field("id", &R::id), api::field("status", &R::status),
                      api::field("message", &R::message, api::kOmitEmpty)};
  }
};

// Unlike CameraStartResult, message is always written, and it reads "camera stopped" on success.
struct CameraStopResult {
  std::string cameraId;
  std::string status;
  std::string message;
  static constexpr auto jsonFields() {
    using R = CameraStopResult;
    return std::tuple{api::field("cameraId", &R::cameraId), api::field("status", &R::status),
                      api::field("message", &R::message)};
  }
};

// One listed capture, either an FFmpeg recorder or a webview runtime camera, with its mode
// statuses.
struct RecorderInfo {
  std::string cameraId;
  std::vector<models::ModeStatus> modes;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("cameraId", &RecorderInfo::cameraId), api::field("modes", &RecorderInfo::modes)};
  }
};

// ---- Manual start ----

// What the start uses of the station and the settings, copied under the
// store lock.
struct StartContext {
  models::Location station;
  models::AppSettings settings;
};

// A refusal with a translated error code (400), answered through
// TranslatedErrorHook; without it the code alone is answered.
struct CodeRefusal {
  std::string code;
  i18n::Params params;
};

// When the hook is set, it answers the refusal itself; otherwise the bare code is answered with
// status 400.
void answer(net::ResponseWriter& w, const net::Request& r, const CodeRefusal& refusal) {
  if (TranslatedErrorHook) return TranslatedErrorHook(w, r, refusal.code, refusal.params);
  api::ErrorWithData(w, 400, refusal.code, nullptr, refusal.code);
}

// None when no station has the id.
std::optional<StartContext> startContext(const std::string& stationID) {
  // Later steps, including the cloud registration, work on these copies after the read has
  // returned.
  return store::Read([&](const store::Config& config) -> std::optional<StartContext> {
    const models::Location* station = store::FindStation(config, stationID);
    if (station == nullptr) return std::nullopt;
    return StartContext{*station, config.Settings};
  });
}

void playStartSound(const models::Location& station) {
  if (station.startSound.empty()) return;
  // The sound id and the device are captured by value because the task may run after the handler
  // has returned; a failure to play is only logged.
  app::Go([sound = station.startSound, device = station.audioDevice] {
    if (auto played = media::PlaySoundByID(sound, device, 0); !played) {
      app::Log().Warn().Err(played.error()).Str("soundID", sound).Str("device", device).Msg(
          "[event] Failed to auto-play start sound");
    }
  });
}

// Each requested camera belongs to the station and captures healthily.
std::optional<CodeRefusal> cameraRefusal(const models::Location& station, const std::vector<std::string>& cameraIDs) {
  // The capture state seam is read once and used for every camera.
  const auto captureState = currentRecordingSeams().captureState;
  // Cameras are checked in request order, and the first failure decides the refusal. Membership is
  // checked before activity, and activity before health.
  for (const std::string& id : cameraIDs) {
    if (std::find(station.cameraIds.begin(), station.cameraIds.end(), id) == station.cameraIds.end()) {
      return CodeRefusal{"CAMERA_NOT_IN_LOCATION", {{"camID", id}, {"locID", station.id}}};
    }
    const auto [active, healthy] = captureState(id);
    if (!active) return CodeRefusal{"CAMERA_INACTIVE", {{"camID", id}}};
    if (!healthy) return CodeRefusal{"CAMERA_UNHEALTHY", {{"camID", id}}};
  }
  return std::nullopt;
}

// One camera records alone ("single"); of several, the station's first
// camera is the main one. The cloud takes a group only with exactly one main
// camera, so when the station's first camera is not among those requested,
// the first requested one is the main camera.
std::vector<cloud::CameraRole> manualRoles(const std::vector<std::string>& cameraIDs, const std::string& firstOfStation) {
  // With station cameras [A,B,C], a request of [B] gives single, [C,A] makes A main and C sub, and
  // [C,B] lacks A, so C is main and B is sub.
  if (cameraIDs.size() == 1) return {cloud::kRoleSingle};
  const bool firstRequested = std::find(cameraIDs.begin(), cameraIDs.end(), firstOfStation) != cameraIDs.end();
  std::vector<cloud::CameraRole> roles;
  for (size_t i = 0; i < cameraIDs.size(); ++i) {
    const bool main = firstRequested ? cameraIDs[i] == firstOfStation : i == 0;
    roles.emplace_back(main ? cloud::kRoleMain : cloud::kRoleSub);
  }
  return roles;
}

base::Result<orchestrator::ProofVideoGroup> registerProofVideos(const RecordStartRequest& request,
                                                                const StartContext& context,
                                                                const std::string& videoType) {
  // An empty station camera list gives an empty name, so the first requested camera becomes main
  // unless a requested id is itself empty.
  const std::string& firstOfStation = context.station.cameraIds.empty() ? "" : context.station.cameraIds.front();
  // The registration is bounded by the seams' deadline, and the roles are passed in the same order
  // as request.cameraIds.
  const base::Context ctx = base::Context::WithTimeout(currentRecordingSeams().registrationDeadline);
  // The client refuses a reply without one proof video per camera.
  return orchestrator::createProofVideoGroup(ctx, request.id, videoType, context.settings.saveMode,
                                             context.station.employee, manualRoles(request.cameraIds, firstOfStation));
}

void rollBackRegistration(const models::Location& station) {
  // The error is logged, then the failure sound repeats kFailureSoundRepeats times on the
  // station's device.
  app::Log().Error().Str("locID", station.id).Msg("[api] Manual cloud registration failed, rolling back");
  // The sound plays before the station's event is stopped with a zero buffer; the result of that
  // stop is ignored.
  media::PlaySoundByIDRepeated("system_error", station.audioDevice, 0, kFailureSoundRepeats);
  (void)jobs::StopLocationEventWithBuffer(station.id, 0);
}

// group.proofIds and group.filePaths are indexed by each camera's position, so the group must hold
// one entry per requested camera, in request order. A camera that fails to start gets an error
// entry, and the other cameras still start.
std::vector<CamResult> startEvents(const RecordStartRequest& request, const StartContext& context,
                                   const std::string& videoType, int64_t unixNano,
                                   const orchestrator::ProofVideoGroup& group) {
  const models::AppSettings& settings = context.settings;
  std::vector<CamResult> results;
  for (size_t j = 0; j < request.cameraIds.size(); ++j) {
    CamResult result{request.cameraIds[j], group.proofIds[j], "success", ""};
    // Both branches below overwrite this initial value.
    base::Status started = std::unexpected(base::Error("no clip path"));
    if (const auto& path = group.filePaths[j]; path) {
      // Every camera's event shares the request's order code, the video type and the same start
      // time.
      started = jobs::StartRecordEvent({.locationID = request.locationId,
                                        .cameraID = request.cameraIds[j],
                                        .proofID = group.proofIds[j],
                                        .maxMinutes = settings.maxEventDuration,
                                        .code = request.id,
                                        .videoType = videoType,
                                        .unixNano = unixNano,
                                        .filePath = *path});
    } else {
      started = std::unexpected(path.error());
    }
    if (!started) {
      result.status = "error";
      result.error = started.error().message();
    }
    results.push_back(std::move(result));
  }
  return results;
}

// The order lookup and the renewal of the station's capture modes follow
// the reply in tasks of their own.
void followUpStart(const StartContext& context, const std::string& code) {
  // The lookup runs only when the seam is set, the settings ask for order info and an order code
  // was given.
  if (auto lookup = currentRecordingSeams().lookUpOrder; lookup && context.settings.getOrderInfo && !code.empty()) {
    // The station, the code and the auto-mark flag are copied into the task, which outlives the
    // request.
    app::Go([lookup, station = context.station, code, autoMark = context.settings.autoMarkOrderPacked] {
      lookup(station, code, autoMark);
    });
  }
  // Camera readiness is renewed for the station in every case, and its result is discarded.
  app::Go([stationID = context.station.id] { (void)orchestrator::EnsureLocationCamerasReady(stationID, false); });
}

// ---- Active captures ----

// Every mode of an FFmpeg recorder, expired ones with 0 seconds left; the
// health flag on "record" only. The caller holds the recorder's lock.
std::vector<models::ModeStatus> allModeStatuses(const capture::ContinuousRecorder& recorder, base::Time now) {
  std::vector<models::ModeStatus> modes;
  // Modes come out in the iteration order of modeExpirations.
  for (const auto& [name, expiration] : recorder.modeExpirations) {
    models::ModeStatus status;
    status.name = name;
    status.expiration = expiration;
    // duration_cast truncates toward zero: 90.7 s left gives 90, 0.4 s gives 0, and the negative
    // count of an expired mode is clamped to 0.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiration - now).count();
    status.remainingSec = std::max<int64_t>(left, 0);
    if (name == capture::kModeRecord) status.isHealthy = recorder.isHealthy;
    modes.push_back(std::move(status));
  }
  return modes;
}

}  // namespace

// The order of steps matters. The station lookup (404) and the inactive refusal come before the
// start sound, and the camera checks come after it. Cloud registration comes before any event is
// started, so a failed registration starts no event.
void recordStartHandler(net::ResponseWriter& w, net::Request& r) {
  RecordStartRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
  // A station and at least one camera are both required before the store is read.
  if (request.locationId.empty() || request.cameraIds.empty()) {
    return api::Error(w, 400, "missing location_id or camera_ids");
  }
  auto context = startContext(request.locationId);
  if (!context) return api::Error(w, 404, "location not found");
  if (!context->station.isActive) return answer(w, r, CodeRefusal{"LOCATION_INACTIVE", {}});
  // The sound starts before the checks: it plays for a start that is then refused.
  playStartSound(context->station);
  if (auto refusal = cameraRefusal(context->station, request.cameraIds)) return answer(w, r, *refusal);

  const base::Time now = base::Now();
  // One timestamp is taken before registration and used for all cameras, so every event gets the
  // same start time.
  const int64_t unixNano = now.time_since_epoch().count();
  // The request's own video type wins; an empty one falls back to the station's.
  const std::string videoType = request.videoType.empty() ? context->station.videoType : request.videoType;
  auto group = registerProofVideos(request, *context, videoType);
  if (!group) {
    rollBackRegistration(context->station);
    return api::Error(w, 400, "cloud registry failed: " + group.error().message());
  }
  // The reply lists the results for each camera and is sent as success even when some cameras
  // failed to start; the follow-up tasks are launched after it.
  api::Success(w, startEvents(request, *context, videoType, unixNano, *group));
  followUpStart(*context, request.id);
}

void recordStopHandler(net::ResponseWriter& w, net::Request& r) {
  // The station id comes from the query string, not from a JSON body.
  const std::string stationID = r.query("locationId");
  if (stationID.empty()) return api::Error(w, 400, "missing locationId");
  // -1 marks that no usable buffer was given.
  int64_t buffer = -1;
  if (const std::string given = r.query("postRecord"); !given.empty()) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), value);
    // Only a whole, non-negative decimal number is accepted: "30" gives 30, while "30s", "-5" or
    // an empty value fall back to the settings' postRecord.
    if (ec == std::errc() && end == given.data() + given.size() && value >= 0) buffer = value;
  }
  if (buffer < 0) buffer = store::Read([](const store::Config& config) { return config.Settings.postRecord; });
  // Any stop failure is answered as 400 with its error.
  if (auto stopped = jobs::StopLocationEventWithBuffer(stationID, buffer); !stopped) {
    return api::Error(w, 400, stopped.error());
  }
  api::Success(w, RecordStopReply{stationID});
}

void startCameraHandler(net::ResponseWriter& w, net::Request& r) {
  std::vector<CameraStartRef> refs;
  // The body is a JSON array of camera references.
  if (auto bound = api::BindJSON(r, refs); !bound) return api::Error(w, 400, bound.error());
  if (refs.empty()) return api::Error(w, 400, "missing camera settings");
  const auto startCamera = currentRecordingSeams().startCamera;
  std::vector<CameraStartResult> results;
  for (const CameraStartRef& ref : refs) {
    // An unknown id adds an error entry, and the remaining cameras are still started.
    auto camera = store::GetCameraByID(ref.id);
    if (!camera) {
      results.push_back({ref.id, "error", "camera not found"});
      continue;
    }
    // Started by hand: no station's deactivation stops it.
    auto started = startCamera(*camera, ref.modes, true);
    results.push_back(started ? CameraStartResult{ref.id, "success", ""}
                              : CameraStartResult{ref.id, "error", started.error().message()});
  }
  // The exit cut the starts' probes short: their results say nothing.
  if (app::Stopping()) return api::Error(w, 503, app::kServiceStopping);
  // Otherwise the result of every camera, successful or not, is answered under a success status.
  api::Success(w, results);
}

void stopCameraHandler(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> ids;
  // The body is a JSON array of camera id strings.
  if (auto bound = api::BindJSON(r, ids); !bound) return api::Error(w, 400, bound.error());
  if (ids.empty()) return api::Error(w, 400, "missing camera id(s)");
  const auto stopCamera = currentRecordingSeams().stopCamera;
  std::vector<CameraStopResult> results;
  for (const std::string& given : ids) {
    // Ids are trimmed and blank ones are skipped, so a body of only blanks is answered as success
    // with an empty list.
    const std::string id(base::TrimSpace(given));
    if (id.empty()) continue;
    // Every camera is stopped before any error is answered.
    auto stopped = stopCamera(id);
    results.push_back(stopped ? CameraStopResult{id, "success", "camera stopped"}
                              : CameraStopResult{id, "error", stopped.error().message()});
  }
  // The first failed stop turns the whole reply into a 400 carrying its message, even though the
  // other cameras have already been stopped; their results are not sent.
  for (const CameraStopResult& result : results) {
    if (result.status == "error") return api::Error(w, 400, result.message);
  }
  api::Success(w, results);
}

void listActiveRecordersHandler(net::ResponseWriter& w, net::Request&) {
  std::vector<RecorderInfo> list;
  // The table's lock is released by now: a health check may restart a
  // recorder, which takes it.
  for (const capture::RecorderPtr& recorder : capture::listRecorders()) {
    // The flag is read in its own scope so that the recorder's lock is not held during the health
    // check. The lock is taken again afterwards, so the listed modes show the state after the
    // check.
    bool recording = false;
    {
      std::lock_guard lock(recorder->mu);
      recording = recorder->isRecording;
    }
    // Only recorders that are recording get a health check.
    if (recording) capture::checkSingleRecorderHealth(recorder);
    std::lock_guard lock(recorder->mu);
    list.push_back({recorder->cameraID, allModeStatuses(*recorder, base::Now())});
  }
  // Webview cameras are listed after the FFmpeg recorders, and one whose statuses cannot be read
  // is left out.
  for (const std::string& id : webcam::listWebviewRuntimeCameraIDs()) {
    auto modes = webcam::getWebviewModeStatuses(id);
    if (modes) list.push_back({id, std::move(*modes)});
  }
  api::Success(w, list);
}

// Answers with a copy of every event job as it stands at the time of the call.
void listActiveEventsHandler(net::ResponseWriter& w, net::Request&) { api::Success(w, jobs::CopyAllJobs()); }

}  // namespace video
