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

// Where the host (with its port) lies in a URL's text: after the user
// information of the authority, up to the path, query or fragment.
struct HostSpan {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<HostSpan> hostSpan(std::string_view url) {
  const size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::nullopt;
  const size_t authority = slashes + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(authority, end - authority).rfind('@');
  const size_t begin = at == std::string_view::npos ? authority : authority + at + 1;
  return HostSpan{begin, end};
}

// The port of a "host:port" or "[v6]:port" text; empty without one.
std::string_view portOf(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return {};
    return hostPort.substr(close + 2);
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || hostPort.find(':') != colon) return {};
  return hostPort.substr(colon + 1);
}

}  // namespace

std::string cameraMACIdentity(std::string_view mac) {
  std::string identity;
  for (char c : base::TrimSpace(mac)) {
    if (c == ':' || c == '-' || c == '.') continue;
    identity += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return identity;
}

bool sameCameraIdentity(const models::Camera& saved, const models::Camera& other) {
  const std::string_view serial = base::TrimSpace(saved.serialNumber);
  const std::string_view otherSerial = base::TrimSpace(other.serialNumber);
  if (!serial.empty() && !otherSerial.empty()) return base::EqualFold(serial, otherSerial);
  const std::string mac = cameraMACIdentity(saved.mac);
  return !mac.empty() && mac == cameraMACIdentity(other.mac);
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

std::optional<std::string> replaceRTSPHostname(const std::string& url, const std::string& newHost) {
  if (url.empty() || newHost.empty()) return std::nullopt;
  auto parsed = capture::ParseStreamURL(url);
  if (!parsed || parsed->scheme != "rtsp") return std::nullopt;
  const std::string hostName = capture::HostWithoutPort(parsed->host);
  if (hostName.empty() || hostName == newHost) return std::nullopt;
  auto span = hostSpan(url);
  if (!span) return std::nullopt;

  const std::string_view port = portOf(std::string_view(url).substr(span->begin, span->end - span->begin));
  std::string host = base::Contains(newHost, ":") ? "[" + newHost + "]" : newHost;
  if (!port.empty()) host += ":" + std::string(port);
  std::string replaced = url;
  replaced.replace(span->begin, span->end - span->begin, host);
  return replaced;
}

void normalizeRTSPStreamHosts(models::Camera& camera) {
  if (camera.type != models::kCameraTypeRTSP || camera.mainstream.empty() || camera.substream.empty()) return;
  auto main = capture::ParseStreamURL(camera.mainstream);
  if (!main || main->scheme != "rtsp") return;
  const std::string mainHost = capture::HostWithoutPort(main->host);
  if (mainHost.empty()) return;
  if (auto moved = replaceRTSPHostname(camera.substream, mainHost)) camera.substream = std::move(*moved);
}

}  // namespace camera
