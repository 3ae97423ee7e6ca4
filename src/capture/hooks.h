#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/camera.h"
#include "models/mode_status.h"

namespace capture {

class ContinuousRecorder;
struct RawFrame;

// Hooks through which capture reaches the scan-driven recording code, the
// Dahua address recovery and the browser-engine webcams. Written once during
// start-up, before any capture starts, then only read; an empty hook is
// skipped.

// ---- The scan-driven recording code and the Dahua address recovery.
// Capture calls each of them from a task of its own, with no lock held.
// CameraFailureHook and CameraTimeoutHook are installed by the orchestrator's
// Init, QRFrameHook by qr's Init, AddressRecoveryHook by dahua's Init. ----

// A camera's capture failed for good: "ffmpeg_exit", "retry_start_failed",
// "mode_change_failed", "reboot_failed" or "webcam_disconnected", with the
// failed process's command line and error text (unmasked: whoever shows them
// masks them).
inline std::function<void(const std::string& cameraID, const std::string& reason, const std::string& ffmpegCmd,
                          const std::string& ffmpegErr)>
    CameraFailureHook;

// Every capture mode of the camera expired without renewal.
inline std::function<void(const std::string& cameraID)> CameraTimeoutHook;

// One raw picture (yuv420p) of a capture that delivers pictures for code
// reading. Called from the frame task of that process, one frame at a time;
// frames that arrive while it runs replace each other, so a slow reader only
// sees the newest.
inline std::function<void(const std::shared_ptr<ContinuousRecorder>& recorder, const RawFrame& frame)> QRFrameHook;

// Looks for an RTSP camera (with a serial number or MAC address) at a new
// network address; true when it moved the camera there and saved it. May take
// seconds (a network search).
inline std::function<bool(const models::Camera& camera)> AddressRecoveryHook;

// ---- What capture asks of the browser-engine webcams, installed by webcam's
// Init. Called from request and health-check tasks, with no capture lock held;
// each answers at once from the worker's last reports. ----

// A webcam captured by the browser engine, as its runtime reports it.
struct WebviewCameraState {
  bool healthy = false;
  std::string trackState;  // "live" while the browser's track runs
  int width = 0;
  int height = 0;
  std::string error;  // the worker's error text for the camera
};
// The camera's state; none when the worker does not capture it (or when the
// hook is empty).
inline std::function<std::optional<WebviewCameraState>(const std::string& cameraID)> WebviewCameraStateHook;

// Whether the worker program is connected; empty: it is not.
inline std::function<bool()> WebcamWorkerAvailableHook;

// The unexpired modes of a camera the worker captures; none without a record
// (or when the hook is empty).
inline std::function<std::optional<std::vector<models::ModeStatus>>(const std::string& cameraID)> WebviewModesHook;

}  // namespace capture
