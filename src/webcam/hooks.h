#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace webcam {

// Hooks through which the webcam worker's intake reaches code reading and the
// QR subscribers (installed by qr's Init) and the scan routing (installed by
// the orchestrator's Init). Written once during start-up, before the service
// serves, then only read; an empty hook is skipped. The first three are
// called from the request task of a picture upload, the scan routing from a
// task of its own; none with a lock held. (Camera failures and timeouts go
// through the capture hooks.)

// An 8-bit luminance picture, rows top to bottom without padding.
struct GrayPicture {
  int width = 0;
  int height = 0;
  std::string pixels;  // width × height bytes
};

// A code found in a picture, with its corner points in pixels.
struct FrameCode {
  std::string text;
  std::vector<models::Point> corners;
};

// Reads the first code in the picture with the reader of the camera's scan
// mode, trying harder; none when the mode reads nothing or no code was found.
inline std::function<std::optional<FrameCode>(const GrayPicture& picture, const std::string& scanMode)> ReadFrameCodeHook;

// The camera's code rules for a code read now: whether it is shown to the
// subscribers (report) and handed to the station (act). A label left in view
// is acted on once, not every time the short debounce runs out. When unset,
// the debounce of one second decides both.
struct CodeVerdict {
  bool report = false;
  bool act = false;
};
inline std::function<CodeVerdict(const std::string& cameraID, const std::string& code)> JudgeFrameCodeHook;

// Sends "camera/qr/data" to the camera's subscribers (the picture's size
// turns the corners into fractions).
inline std::function<void(const std::string& cameraID, const std::string& cameraName, const std::string& code,
                          const std::vector<models::Point>& corners, const std::optional<models::ROI>& roi,
                          int width, int height)>
    BroadcastQRHook;

// A code read at a station, taking the road of a scanned code.
inline std::function<base::Status(const std::string& locationID, const std::string& code)>
    OrchestrateLocationEventHook;

}  // namespace webcam
