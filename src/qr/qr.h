#pragma once

// Code reading from camera pictures: the readers (qr/reader.h), the scan of
// the capture's pictures and of the webcam worker's uploads
// (qr/scan_loop.h), and the hub subscriptions to what was read
// (qr/subscriptions.h).

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace qr {

// Registers the hub messages "camera/qr/sub" and "camera/qr/unsub" and
// installs the scan of the capture's code-reading pictures. Called once by
// the camera module's start-up, before the service serves and before any
// capture starts.
void Init();

// What reading reaches outside this module. Installed during start-up by the
// modules that own the behaviour; an unset one is skipped.

// The road of a code read at a station: the orchestrator's
// OrchestrateLocationEvent (station id, code). Its error is the
// orchestrator's to report.
using CodeHandler = std::function<base::Status(const std::string& locationID, const std::string& code)>;
void SetCodeHandler(CodeHandler handler);

// Makes a raw yuv420p frame the camera's cached picture: capture's
// UpdateThumbnailFromYUV (camera id, width, height, frame).
using ThumbnailHandler = std::function<void(const std::string& cameraID, int width, int height, std::string_view frame)>;
void SetThumbnailHandler(ThumbnailHandler handler);

// The clock of the code rules and of the picture throttle; null restores the
// real one. For tests.
void SetClock(std::function<base::Time()> clock);

}  // namespace qr
