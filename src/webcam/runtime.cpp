/*
 * Keeps a process-wide table of webcam records keyed by camera id; each record holds the requested
 * modes with their expiry times, the health taken from heartbeats, and two timers.
 * upsertWebviewRuntime merges the requested modes and re-plans the expiry timer. That timer
 * re-enters through expireWebviewRuntimeModes, which drops expired modes and, once none remain,
 * stops the camera on a background task and calls the timeout hook. Heartbeats refresh health and
 * either arm or cancel a delayed failure report. Every change takes runtimeMu exclusively and
 * broadcasts the camera's mode statuses only after releasing it; readers take it shared.
 */
#include "webcam/runtime.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/log.h"
#include "app/task.h"
#include "base/strings.h"
#include "capture/hooks.h"
#include "capture/mode_status.h"
#include "webcam/engine.h"
#include "webcam/timings.h"
#include "ws/ws.h"

namespace webcam {

namespace {

// The public state plus its timers; the generation and token counters let a timer callback that
// was already queued tell that it is stale.
struct Record {
  WebviewCameraRuntime state;
  app::Timer timer;
  uint64_t timerGeneration = 0;  // a fired expiry timer of another generation does nothing
  app::Timer failureTimer;
  bool failurePending = false;
  // The value the armed failure timer captured; any heal or re-arm changes it, so the older
  // callback does nothing.
  uint64_t failureToken = 0;
};

// The runtime lock. Never held while the supervisor, the hub, the recorder's
// locks or the scan-driven recording code are called.
std::shared_mutex runtimeMu;
// Allocated once and never destroyed, so a timer or task still running at exit never touches a
// destroyed map.
std::map<std::string, Record>& table() {
  static auto& records = *new std::map<std::string, Record>();
  return records;
}

// Stores a mode's expiry when it has none, when forced, or when it is later.
void applyExpiry(std::map<std::string, base::Time>& modes, const std::string& name, base::Time at, bool force) {
  auto it = modes.find(name);
  // A later expiry always extends the mode; force also lets an earlier one replace it, e.g.
  // shortening a 10-minute mode to 2.
  if (it == modes.end() || force || at > it->second) modes[name] = at;
}

void applyModes(std::map<std::string, base::Time>& modes, const std::vector<capture::CameraStartMode>& requested,
                base::Time now) {
  const auto minute = GetTimings().modeMinute;
  for (const auto& mode : requested) {
    const std::string name(base::TrimSpace(mode.name));
    // Blank names and zero or negative durations are ignored and leave existing expiries
    // untouched.
    if (name.empty() || mode.duration <= 0) continue;
    // Duration counts modeMinute units: with a one-minute unit, duration 3 expires three minutes
    // from now.
    const base::Time at = now + minute * mode.duration;
    applyExpiry(modes, name, at, mode.force);
    // Recording keeps the view mode alive at least as long, under the same force rule.
    if (name == capture::kModeRecord) applyExpiry(modes, std::string(capture::kModeView), at, mode.force);
  }
}

void stopAndReportTimeout(const std::string& cameraID) {
  // Runs on its own task because the caller holds runtimeMu, which must not be held while the
  // supervisor is called.
  app::Go([cameraID] {
    if (auto stopped = stopCameraInternal(cameraID); !stopped) {
      app::Log().Warn().Str("cameraID", cameraID).Err(stopped.error())
          .Msg("[webcam-runtime] Failed to stop webcam after its modes expired");
    }
    // The timeout hook runs even when the stop failed.
    if (auto hook = capture::CameraTimeoutHook) hook(cameraID);
  });
}

void onExpiryTimer(const std::string& cameraID, uint64_t generation);

// Drops expired modes; arms the timer for the earliest of the rest, or stops
// the camera when none is left. Runtime lock held.
void scheduleWebviewRuntimeTimerLocked(Record& record) {
  record.timer.Stop();
  // Bumping the generation makes a callback that already fired and waits for the lock return
  // without acting.
  ++record.timerGeneration;
  const base::Time now = base::Now();
  base::Time earliest = base::Time::max();
  auto& modes = record.state.modes;
  for (auto it = modes.begin(); it != modes.end();) {
    // A mode expiring exactly now counts as expired.
    if (it->second <= now) {
      it = modes.erase(it);
    } else {
      earliest = std::min(earliest, it->second);
      ++it;
    }
  }
  // The record itself is not removed here; it stays in the table with no modes.
  if (modes.empty()) {
    stopAndReportTimeout(record.state.cameraID);
    return;
  }
  // E.g. modes expiring in 2 and 5 minutes: the timer fires after 2 minutes, drops the first, and
  // re-arms for the remaining 3.
  record.timer = app::After(earliest - now, [id = record.state.cameraID, generation = record.timerGeneration] {
    onExpiryTimer(id, generation);
  });
}

void onExpiryTimer(const std::string& cameraID, uint64_t generation) {
  {
    std::shared_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    // Only the check takes the shared lock; expireWebviewRuntimeModes retakes it exclusively and
    // re-plans from the current modes.
    if (it == table().end() || it->second.timerGeneration != generation) return;
  }
  expireWebviewRuntimeModes(cameraID);
}

void onFailureTimer(const std::string& cameraID, uint64_t token) {
  std::string reason;
  {
    std::unique_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    if (it == table().end()) return;
    Record& record = it->second;
    // A heal or re-arm since this timer was set changed the token, or the camera recovered, so
    // nothing is reported.
    if (record.failureToken != token || record.state.healthy) return;
    record.failurePending = false;
    // failureSent blocks further reports until a heartbeat shows the camera healthy again.
    record.state.failureSent = true;
    reason = record.state.workerState.error;
    if (reason.empty()) reason = "webcam track state is " + record.state.workerState.trackState;
  }
  // The hook is called after the lock is released.
  if (auto hook = capture::CameraFailureHook) hook(cameraID, "webcam_disconnected", "", reason);
}

// Runtime lock held.
void updateWebviewFailureTimerLocked(Record& record) {
  // Recovery cancels any pending report and allows a new one after the next failure.
  if (record.state.healthy) {
    ++record.failureToken;
    record.state.failureSent = false;
    record.failureTimer.Stop();
    record.failurePending = false;
    return;
  }
  // At most one timer is pending and one report sent per unhealthy stretch.
  if (record.state.failureSent || record.failurePending) return;
  const uint64_t token = ++record.failureToken;
  record.failurePending = true;
  record.failureTimer = app::After(GetTimings().failureDelay,
                                   [id = record.state.cameraID, token] { onFailureTimer(id, token); });
}

// The payload of "camera/mode/status".
struct CameraModesMessage {
  std::string cameraId;
  std::optional<std::vector<models::ModeStatus>> modes;  // null: the worker does not capture it

  static constexpr auto jsonFields() {
    return std::tuple{api::field("cameraId", &CameraModesMessage::cameraId),
                      api::field("modes", &CameraModesMessage::modes)};
  }
};

}  // namespace

void upsertWebviewRuntime(const std::string& cameraID, const std::vector<capture::CameraStartMode>& modes,
                          bool isManual) {
  {
    std::unique_lock lock(runtimeMu);
    // A new record starts healthy, with a zero lastHeartbeat, so the stale-heartbeat check skips
    // it until a heartbeat lists it.
    auto [it, created] = table().try_emplace(cameraID);
    Record& record = it->second;
    if (created) record.state.cameraID = cameraID;
    // The manual flag is only ever set here, never cleared by a later automatic start.
    if (isManual) record.state.isManual = true;
    applyModes(record.state.modes, modes, base::Now());
    // If no mode is left, e.g. a new record whose requested durations were all zero, this stops
    // the camera at once.
    scheduleWebviewRuntimeTimerLocked(record);
  }
  // Broadcast after the unlock: getWebviewModeStatuses takes the same non-recursive lock.
  broadcastWebviewCameraModes(cameraID);
}

void removeWebviewRuntime(const std::string& cameraID) {
  {
    std::unique_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    if (it != table().end()) {
      it->second.timer.Stop();
      it->second.failureTimer.Stop();
      table().erase(it);
    }
  }
  broadcastWebviewCameraModes(cameraID);
}

void expireWebviewRuntimeModes(const std::string& cameraID) {
  {
    std::unique_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    if (it == table().end()) return;
    scheduleWebviewRuntimeTimerLocked(it->second);
  }
  broadcastWebviewCameraModes(cameraID);
}

void updateWebviewRuntimeHeartbeat(const std::vector<WebcamWorkerCameraState>& states) {
  const base::Time now = base::Now();
  const Timings timings = GetTimings();
  std::set<std::string> listed;
  // The exclusive lock is held across both passes so health and failure timers change together.
  std::unique_lock lock(runtimeMu);
  for (const auto& state : states) {
    listed.insert(state.cameraId);
    auto it = table().find(state.cameraId);
    // Cameras with no record are ignored, yet still count as listed.
    if (it == table().end()) continue;
    Record& record = it->second;
    record.state.workerState = state;
    record.state.lastHeartbeat = now;
    // Fresh needs a nonzero last frame no older than frameFreshness.
    const bool fresh = !base::IsZero(state.lastFrameAt) && now - state.lastFrameAt <= timings.frameFreshness;
    record.state.healthy = state.trackState == "live" && state.error.empty() && fresh;
    // A reason is written only when the worker gave none; the healthy value was already computed
    // from the original error.
    if (state.error.empty() && !fresh) record.state.workerState.error = "webcam is not producing video frames";
    updateWebviewFailureTimerLocked(record);
  }
  for (auto& [id, record] : table()) {
    // Only records that already had a heartbeat and are missing from this one can time out.
    if (listed.contains(id) || base::IsZero(record.state.lastHeartbeat)) continue;
    // E.g. with a 15-second timeout, a record last listed 20 seconds ago is marked unhealthy.
    if (now - record.state.lastHeartbeat <= timings.cameraHeartbeatTimeout) continue;
    record.state.healthy = false;
    record.state.workerState.error = "webcam worker heartbeat timed out";
    updateWebviewFailureTimerLocked(record);
  }
}

std::optional<WebviewCameraRuntime> getWebviewRuntime(const std::string& cameraID) {
  std::shared_lock lock(runtimeMu);
  auto it = table().find(cameraID);
  if (it == table().end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> listWebviewRuntimeCameraIDs() {
  std::shared_lock lock(runtimeMu);
  std::vector<std::string> ids;
  for (const auto& [id, record] : table()) ids.push_back(id);
  return ids;
}

std::optional<std::vector<models::ModeStatus>> getWebviewModeStatuses(const std::string& cameraID) {
  std::shared_lock lock(runtimeMu);
  auto it = table().find(cameraID);
  if (it == table().end()) return std::nullopt;
  // Statuses are built from the record's own healthy flag and the current time.
  return capture::BuildModeStatuses(it->second.state.modes, it->second.state.healthy, base::Now());
}

std::pair<bool, bool> isCameraRuntimeActiveHealthy(const std::string& cameraID) {
  {
    std::shared_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    // A record wins over a recorder: active means at least one unexpired mode.
    if (it != table().end()) return {!it->second.state.modes.empty(), it->second.state.healthy};
  }
  // The recorder is consulted after runtimeMu is released, under its own lock.
  capture::RecorderPtr recorder = capture::findRecorder(cameraID);
  if (!recorder) return {false, false};
  std::lock_guard lock(recorder->mu);
  return {true, recorder->isHealthy};
}

bool isCameraRuntimeManual(const std::string& cameraID) {
  {
    std::shared_lock lock(runtimeMu);
    auto it = table().find(cameraID);
    if (it != table().end()) return it->second.state.isManual;
  }
  capture::RecorderPtr recorder = capture::findRecorder(cameraID);
  if (!recorder) return false;
  std::lock_guard lock(recorder->mu);
  return recorder->isManual;
}

void broadcastWebviewCameraModes(const std::string& cameraID) {
  // modes is null when no record exists, e.g. right after removeWebviewRuntime.
  CameraModesMessage message{cameraID, getWebviewModeStatuses(cameraID)};
  // The message is serialized now; only the hub write runs on the task.
  app::Go([value = api::ToJSON(message)] { ws::Broadcast(ws::Message{"camera/mode/status", value}); });
}

void clearWebviewRuntimes() {
  std::unique_lock lock(runtimeMu);
  for (auto& [id, record] : table()) {
    // Timers are stopped before their records are destroyed.
    record.timer.Stop();
    record.failureTimer.Stop();
  }
  table().clear();
}

}  // namespace webcam
