#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace camera {

// What the management routes ask of the modules built on this one: the
// station bring-up and recording events (orchestrator, jobs) and the webcam
// engine (webcam). Each is installed once by the owning module's start-up,
// before the service accepts requests, and only read afterwards; an empty
// one is skipped. None is ever called with the store lock held.

// Renews the capture modes of one active station's cameras with the current
// settings (EnsureLocationCamerasReady, without the QR mode and without
// probes). Called by the settings write for each active station in turn.
inline std::function<void(const std::string& locationID)> StationCamerasRefreshHook;

// Re-arms the maximum-duration timers of the running recording events with
// the current settings, stopping those already past the new limit
// (RefreshActiveEventTimers). Called by the settings write.
inline std::function<void()> EventTimersRefreshHook;

// Takes a station out of service: ends its recording events, marks it
// inactive and saves, stops the cameras no other active station needs and
// broadcasts "location/status" with the reason (DeactivateLocationInternal).
// Takes the store lock itself. Called by the forced camera deletion.
inline std::function<void(const std::string& locationID, const std::string& reason)> StationDeactivateHook;

// Starts the webcam worker program unless it runs (ensureWebcamWorkerProcess).
// Called by the settings write when the engine is not "ffmpeg".
inline std::function<void()> WebcamWorkerEnsureHook;

// The capture modes a webcam device offers and the one chosen for the target
// frame rate (ProbeWebcamCapabilities, then SelectBestWebcamMode); may take
// up to 10 seconds. Called by the camera save for a webcam whose device
// changed.
struct WebcamModes {
  std::vector<models::CameraCapability> capabilities;
  models::CameraCapability selected;
};
inline std::function<base::Result<WebcamModes>(const std::string& device, int64_t targetFps)> WebcamModesProbeHook;

}  // namespace camera
