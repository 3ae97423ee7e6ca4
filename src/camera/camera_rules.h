#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/camera.h"

namespace camera {

// Rules on camera records shared by the camera routes.

// Whether the camera being saved is the same device as another one: by
// serial number when both have one (letter case ignored), else by MAC
// identity when the saved camera has one.
bool sameCameraIdentity(const models::Camera& saved, const models::Camera& other);

// An id a client chooses for a new camera names the folder its captures are
// written into, and a station tells a camera id from a microphone name by its
// length: 1 to 30 letters, digits, "_" or "-".
bool validClientCameraID(std::string_view id);

// Every camera that is not a webcam is captured and registered as an RTSP
// camera, so its streams must be rtsp:// or rtsps:// addresses (never a local
// file or another protocol of FFmpeg or the streaming server), each one
// address without blanks, control characters or a fragment, which FFmpeg
// and the streaming server would read as options. The refusal's text, or
// none when the streams may be used.
std::optional<std::string> streamAddressRefusal(const models::Camera& camera);
// A webcam's streams name a capture device as the device list gives it
// (capture::IsWebcamDeviceName). The refusal's text, or none.
std::optional<std::string> webcamDeviceRefusal(const models::Camera& camera);
// The refusal of an address argument of a route that is no such address
// (app::IsRTSPStreamSource).
inline constexpr std::string_view kRTSPArgumentRefusal = "rtsp must be an rtsp:// or rtsps:// address";
// What a check of a stored camera reports instead of probing such a stream.
inline constexpr std::string_view kNotRTSPAddress = "stream address is not an rtsp:// or rtsps:// address";

// A camera that exists only for one check: the identifier and both streams
// are the given source.
models::Camera temporaryCamera(const std::string& id, std::string_view type, const std::string& stream);

// An RTSP camera with both streams whose main stream is an rtsp URL with a
// host gets its sub stream moved to the main stream's host.
void normalizeRTSPStreamHosts(models::Camera& camera);

}  // namespace camera
