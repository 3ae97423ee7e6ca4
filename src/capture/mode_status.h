#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "models/mode_status.h"

namespace capture {

class ContinuousRecorder;

// The running modes of a camera as clients see them, and the capture
// broadcasts "camera/mode/status" and "location/status". Every message is
// handed to the hub in a task of its own, so callers never wait for clients
// (and two messages sent close together may arrive in either order).

// The modes that expire after now; "record" carries the health flag.
std::vector<models::ModeStatus> BuildModeStatuses(const std::map<std::string, base::Time>& expirations, bool healthy,
                                                  base::Time now);

// The camera's modes from its FFmpeg recorder, else from the webcam worker's
// runtime; none when nothing captures it.
std::optional<std::vector<models::ModeStatus>> GetRecorderModes(const std::string& cameraID);

// Sends the recorder's modes (the caller holds the recorder's lock), or an
// empty list when recorder is null.
void broadcastCameraModes(const std::string& cameraID, const ContinuousRecorder* recorder);
// Sends "camera/mode/status" {cameraId, modes}.
void broadcastCameraModeStatuses(const std::string& cameraID, std::vector<models::ModeStatus> modes);
// Sends "location/status" {locationId, isActive, reason, ffmpegCmd, ffmpegErr},
// camera passwords masked.
void broadcastLocationStatus(const std::string& locationID, bool isActive, const std::string& reason,
                             const std::string& ffmpegCmd, const std::string& ffmpegErr);

}  // namespace capture
