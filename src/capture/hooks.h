#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/camera.h"

namespace capture {

class ContinuousRecorder;
struct RawFrame;

// Hooks through which capture reaches the scan-driven recording code and the
// Dahua address recovery. Written once during start-up, before any capture
// starts, then only read; an empty hook is skipped. Capture calls each of
// them from a task of its own, with no lock held.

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

}  // namespace capture
