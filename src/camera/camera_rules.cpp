/*
 * Checks run on camera records before they are saved: whether two cameras are one device, whether
 * an id chosen by a client may be used, and whether stream addresses suit the camera's type. Also
 * builds a camera for a one-off check, and moves an RTSP sub stream onto its main stream's host.
 * The functions share no state. The refusal checks return the text to report, or nothing.
 */
#include "camera/camera_rules.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "app/stream_sources.h"
#include "base/strings.h"
#include "capture/stream_rules.h"

namespace camera {

namespace {

constexpr size_t kMaxClientCameraIDLength = 30;

}  // namespace

bool sameCameraIdentity(const models::Camera& saved, const models::Camera& other) {
  const std::string_view serial = base::TrimSpace(saved.serialNumber);
  const std::string_view otherSerial = base::TrimSpace(other.serialNumber);
  // When both have a serial, the serial alone decides, even if the MACs differ. Trimming lets "
  // AB12 " match "AB12".
  if (!serial.empty() && !otherSerial.empty()) return base::EqualFold(serial, otherSerial);
  const std::string mac = capture::cameraMACIdentity(saved.mac);
  // An empty MAC identity on the saved camera matches nothing, so two cameras with neither a
  // serial nor a MAC are never the same device.
  return !mac.empty() && mac == capture::cameraMACIdentity(other.mac);
}

bool validClientCameraID(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientCameraIDLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> streamAddressRefusal(const models::Camera& camera) {
  if (camera.type == models::kCameraTypeWebcam) return std::nullopt;
  for (const auto& [field, url] : {std::pair{"mainstream", &camera.mainstream}, {"substream", &camera.substream}}) {
    // An empty stream is skipped, so a camera with only a main stream passes. The first bad field
    // found is the one the refusal names.
    if (url->empty()) continue;
    if (!app::HasRTSPScheme(*url)) return fmt::format("field '{}' must be an rtsp:// or rtsps:// address", field);
    if (!app::IsPlainStreamAddress(*url)) {
      return fmt::format("field '{}' must be one address, without blanks, control characters or a '#' fragment",
                         field);
    }
  }
  return std::nullopt;
}

std::optional<std::string> webcamDeviceRefusal(const models::Camera& camera) {
  if (camera.type != models::kCameraTypeWebcam) return std::nullopt;
  for (const auto& [field, device] : {std::pair{"mainstream", &camera.mainstream}, {"substream", &camera.substream}}) {
    if (!device->empty() && !capture::IsWebcamDeviceName(*device)) {
      return fmt::format("field '{}' must be a webcam device as the device list names it", field);
    }
  }
  return std::nullopt;
}

models::Camera temporaryCamera(const std::string& id, std::string_view type, const std::string& stream) {
  models::Camera camera;
  camera.id = id;
  camera.type = std::string(type);
  camera.mainstream = stream;
  camera.substream = stream;
  return camera;
}

void normalizeRTSPStreamHosts(models::Camera& camera) {
  if (camera.type != models::kCameraTypeRTSP || camera.mainstream.empty() || camera.substream.empty()) return;
  auto main = capture::ParseStreamURL(camera.mainstream);
  // Only plain rtsp is rewritten: an rtsps main stream, or one that does not parse, leaves the sub
  // stream untouched.
  if (!main || main->scheme != "rtsp") return;
  const std::string mainHost = capture::HostWithoutPort(main->host);
  if (mainHost.empty()) return;
  // If the rewrite fails, the sub stream keeps its own host.
  if (auto moved = capture::replaceRTSPHostname(camera.substream, mainHost)) camera.substream = std::move(*moved);
}

}  // namespace camera
