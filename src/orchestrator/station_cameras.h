#pragma once

// The cameras of a packing station: their capture modes after every order,
// activation and settings change, and the station taken out of service when
// one of its cameras fails or reaches its time limit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace orchestrator {

// Camera id to "<codec>:<width>x<height>" as the activation's health checks
// found them (h264:1920x1080).
using ProbeResults = std::map<std::string, std::string>;

// Gives every camera of an active station the mode "record" (and, with
// withQR, its QR camera "qr") for the settings' maxCameraUptime minutes (45
// when below 1), forced, with the audio the active stations assign to it.
// Returns the first failed start after trying them all; nothing happens for
// an unknown or inactive station. Takes the store lock itself.
base::Status EnsureLocationCamerasReady(const std::string& locationID, bool withQR,
                                        const std::optional<ProbeResults>& probes = std::nullopt);

// Marks the station's cameras as being brought up for as long as it lives
// (an activation holds one from before the station turns active until its
// cameras were started), so that an order scanned meanwhile waits for them
// instead of finding nothing capturing.
class StationBringUp {
 public:
  explicit StationBringUp(std::string locationID);
  ~StationBringUp();
  StationBringUp(const StationBringUp&) = delete;
  StationBringUp& operator=(const StationBringUp&) = delete;

 private:
  std::string locationID_;
};

// Ends the bring-up once each recording camera of the station has written its
// first video, or once the bring-up deadline passed, in a task of its own;
// returns at once. A just-started camera may take seconds to connect and send
// its first key frame: an order scanned meanwhile records from then on, not
// from a moment that no segment holds.
void endBringUpOnceCamerasWrite(std::unique_ptr<StationBringUp> bringUp, const std::string& locationID);

// Waits until no bring-up of the station is under way, at most for the
// timeout or until the service begins to stop; false when one still is.
bool waitForStationBringUp(const std::string& locationID, std::chrono::nanoseconds timeout);

// After the delay plus 5 seconds, stops each camera of the station (its QR
// camera included) that no active station uses, unless it was started by
// hand. Returns at once.
void CheckAndStopOrphanedCameras(const std::string& locationID, int64_t delaySeconds);

// Takes a station out of service: its running events end at once, it is
// marked inactive and saved, its unneeded cameras stop 5 seconds later, and
// "location/status" goes out with the reason and the capture's command and
// error. Its scanner and item checklist are kept.
void DeactivateLocationInternal(const std::string& locationID, const std::string& reason,
                                const std::string& ffmpegCmd, const std::string& ffmpegErr);

// Capture's reports: a camera that failed for good takes every active
// station that records with it out of service (being a station's QR camera
// alone does not count); a camera whose modes expired takes out every
// active station that records with it or reads codes with it ("timeout").
void handleCameraFailure(const std::string& cameraID, const std::string& reason, const std::string& ffmpegCmd,
                         const std::string& ffmpegErr);
void handleCameraTimeout(const std::string& cameraID);

}  // namespace orchestrator
