#pragma once

// Reading codes from camera pictures and acting on them: the pictures of an
// FFmpeg capture read for codes (ScanFrame, installed as capture's picture
// hook) and the pictures the webcam worker uploads (HandleWebcamFrame).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/camera.h"
#include "qr/reader.h"
#include "qr/sightings.h"

namespace capture {
class ContinuousRecorder;
struct RawFrame;
}  // namespace capture

namespace qr {

// A camera's picture is cached (and, when the settings ask, written as a
// grey PNG for diagnosis) at most this often.
inline constexpr std::chrono::seconds kDebugSaveInterval{10};

// One picture of a capture that holds the mode "qr": read with the reader of
// the camera's current scan mode (rebuilt when the mode changes; "none"
// pauses reading), and a code read goes through the code rules
// (qr/sightings.h). A reported code is sent to the camera's subscribers with
// the region of interest of the station it was read for, and, when acted on,
// handed to that station's code road; reading of this capture waits until the
// road returns. The station is the first active one, in configured order,
// that has a QR camera and whose QR camera or first camera is this camera.
void ScanFrame(const std::shared_ptr<capture::ContinuousRecorder>& recorder, const capture::RawFrame& frame);

// One picture (JPEG or PNG) uploaded for a worker-captured camera: read with
// the reader of the camera's scan mode, through the same code rules; a
// reported code goes to the subscribers (no region), and when acted on to the
// first active station whose QR camera is this camera, in a task of its own.
// Returns what was read, or why nothing was.
base::Result<Detection> HandleWebcamFrame(const models::Camera& camera, std::string_view encoded);

// The code rules of a camera (qr/sightings.h) applied to one reading made
// now, for pictures read outside this module (the webcam worker's uploads).
Sighting SightCode(const std::string& cameraID, const std::string& code);

}  // namespace qr
