#pragma once

// The webview runtime: for every webcam captured by the worker page, the
// modes it was asked for and until when, its health as the heartbeats show
// it, whether a human started it, and the timers that end its capture when
// every mode expired and report it as failed when it stays unhealthy.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "capture/recorder.h"
#include "models/mode_status.h"
#include "webcam/supervisor.h"

namespace webcam {

// A copy of one camera's record.
struct WebviewCameraRuntime {
  std::string cameraID;
  std::map<std::string, base::Time> modes;  // expiry of every mode
  WebcamWorkerCameraState workerState;      // its last heartbeat entry
  base::Time lastHeartbeat;                 // zero until a heartbeat held it
  bool healthy = true;
  bool isManual = false;
  bool failureSent = false;
};

// Creates or extends the camera's record after the worker confirmed a start,
// re-plans its expiry and announces its modes.
void upsertWebviewRuntime(const std::string& cameraID, const std::vector<capture::CameraStartMode>& modes,
                          bool isManual);
// Deletes the record with its timers after the worker confirmed a stop.
void removeWebviewRuntime(const std::string& cameraID);
// Drops expired modes and re-plans (the expiry timer's work).
void expireWebviewRuntimeModes(const std::string& cameraID);
// Applies one accepted heartbeat.
void updateWebviewRuntimeHeartbeat(const std::vector<WebcamWorkerCameraState>& states);

std::optional<WebviewCameraRuntime> getWebviewRuntime(const std::string& cameraID);
// The cameras the worker captures, in no fixed order.
std::vector<std::string> listWebviewRuntimeCameraIDs();
// The unexpired modes; none without a record.
std::optional<std::vector<models::ModeStatus>> getWebviewModeStatuses(const std::string& cameraID);

// (capturing, healthy): from the runtime record, else from the continuous
// recorder, else (false, false).
std::pair<bool, bool> isCameraRuntimeActiveHealthy(const std::string& cameraID);
// The record's manual flag, else the continuous recorder's, else false.
bool isCameraRuntimeManual(const std::string& cameraID);

// Sends "camera/mode/status" with the camera's modes (null without a record).
void broadcastWebviewCameraModes(const std::string& cameraID);

// Forgets every record and stops its timers (module stop).
void clearWebviewRuntimes();

}  // namespace webcam
