/*
 * Builds the list of a camera's unexpired capture modes and sends mode and location status
 * messages to connected clients. BuildModeStatuses turns an expiration map into records with
 * remaining seconds. GetRecorderModes reads them under the recorder's lock, or asks the webcam
 * worker hook when no recorder exists. Every broadcast goes through send, which takes JSON already
 * built by the caller and hands it to the broadcast function on a task of its own.
 */
#include "capture/mode_status.h"

#include <tuple>

#include "api/json.h"
#include "app/task.h"
#include "base/password_mask.h"
#include "capture/hooks.h"
#include "capture/recorder.h"
#include "capture/recorder_settings.h"

namespace capture {

namespace {

struct CameraModeStatusMessage {
  std::string cameraId;
  std::vector<models::ModeStatus> modes;  // [] when the capture stopped, never null

  // Maps each member to its JSON key for api::ToJSON.
  static constexpr auto jsonFields() {
    return std::tuple{api::field("cameraId", &CameraModeStatusMessage::cameraId),
                      api::field("modes", &CameraModeStatusMessage::modes)};
  }
};

struct LocationStatusMessage {
  std::string locationId;
  bool isActive = false;
  std::string reason;
  std::string ffmpegCmd;
  std::string ffmpegErr;

  static constexpr auto jsonFields() {
    using M = LocationStatusMessage;
    return std::tuple{api::field("locationId", &M::locationId), api::field("isActive", &M::isActive),
                      api::field("reason", &M::reason), api::field("ffmpegCmd", &M::ffmpegCmd),
                      api::field("ffmpegErr", &M::ffmpegErr)};
  }
};

void send(std::string type, api::Json value) {
  auto deps = GetRecorderDeps();
  if (!deps->broadcast) return;
  // Does nothing when no broadcast function is set; type and value are moved into the task, so the
  // caller returns before any client is written to.
  app::Go([deps, type = std::move(type), value = std::move(value)] { deps->broadcast(type, value); });
}

}  // namespace

std::vector<models::ModeStatus> BuildModeStatuses(const std::map<std::string, base::Time>& expirations, bool healthy,
                                                  base::Time now) {
  std::vector<models::ModeStatus> list;
  for (const auto& [name, expiration] : expirations) {
    // A mode expiring exactly now is dropped too; remainingSec is truncated, so 2.9 s left gives
    // 2.
    if (expiration <= now) continue;
    models::ModeStatus status;
    status.name = name;
    status.expiration = expiration;
    status.remainingSec = std::chrono::duration_cast<std::chrono::seconds>(expiration - now).count();
    // Only the record mode carries the health flag; the others keep the default.
    if (name == kModeRecord) status.isHealthy = healthy;
    list.push_back(std::move(status));
  }
  return list;
}

std::optional<std::vector<models::ModeStatus>> GetRecorderModes(const std::string& cameraID) {
  RecorderPtr recorder = findRecorder(cameraID);
  if (!recorder) {
    const auto webviewModes = WebviewModesHook;
    // With no recorder, the worker hook answers, or none when it is empty.
    return webviewModes ? webviewModes(cameraID) : std::nullopt;
  }
  // The map and the flag are read under recorder->mu so that they match each other.
  std::lock_guard lock(recorder->mu);
  return BuildModeStatuses(recorder->modeExpirations, recorder->isHealthy, base::Now());
}

void broadcastCameraModes(const std::string& cameraID, const ContinuousRecorder* recorder) {
  std::vector<models::ModeStatus> modes;
  // Takes no lock itself; a null recorder sends an empty list, which clients read as the capture
  // having stopped.
  if (recorder != nullptr) modes = BuildModeStatuses(recorder->modeExpirations, recorder->isHealthy, base::Now());
  broadcastCameraModeStatuses(cameraID, std::move(modes));
}

void broadcastCameraModeStatuses(const std::string& cameraID, std::vector<models::ModeStatus> modes) {
  send("camera/mode/status", api::ToJSON(CameraModeStatusMessage{cameraID, std::move(modes)}));
}

void broadcastLocationStatus(const std::string& locationID, bool isActive, const std::string& reason,
                             const std::string& ffmpegCmd, const std::string& ffmpegErr) {
  // Passwords are masked in both FFmpeg texts before the message is built.
  send("location/status", api::ToJSON(LocationStatusMessage{locationID, isActive, reason, base::MaskPasswords(ffmpegCmd),
                                                            base::MaskPasswords(ffmpegErr)}));
}

}  // namespace capture
