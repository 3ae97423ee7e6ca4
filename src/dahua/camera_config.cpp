/*
 * Serves the Dahua routes by turning each request into one configManager.cgi call on the camera
 * named by the "ip" query value, then judging the camera's reply. requestedCamera validates the
 * host and answers 400 itself, and credentialsOf fills in the user and password. callCamera makes
 * the digest-authenticated GET, and sendSetting or dahuaGetConfigHandler answer 500 when the call
 * fails and 502 when the reply refuses. The scan route instead runs the shared LAN discovery and
 * marks the devices that match stored cameras.
 */
#include "dahua/camera_config.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "api/api.h"
#include "base/env.h"
#include "base/strings.h"
#include "dahua/discovery.h"
#include "db/db.h"
#include "db/settings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace dahua {

namespace {

// The maker's factory password, the setting's first value.
constexpr std::string_view kFactoryPassword = "kqzvmtr7";
constexpr auto kCameraCallTimeout = std::chrono::seconds(10);
// A configuration reply is a few kilobytes; more is not a camera.
constexpr size_t kMaxCameraReply = 1024 * 1024;

bool isOptions(net::ResponseWriter& w, const net::Request& r) {
  if (r.method != "OPTIONS") return false;
  w.WriteHeader(200);
  return true;
}

// Read on every call: the environment variable wins when not blank, then the stored setting when
// not blank (returned untrimmed), then the factory constant, so a setting changed in the store
// applies to the next request.
std::string defaultPassword() {
  const std::string fromEnv = base::Getenv("KIVANDOR_DAHUA_PASSWORD");
  if (const std::string_view trimmed = base::TrimSpace(fromEnv); !trimmed.empty()) return std::string(trimmed);
  std::string stored;
  if (db::GetSetting(kDefaultPasswordSetting, stored) && !base::TrimSpace(stored).empty()) return stored;
  return std::string(kFactoryPassword);
}

struct Credentials {
  std::string user;
  std::string password;
};

// Empty query values count as absent: "?user=&pass=" sends "admin" with the default password.
Credentials credentialsOf(const net::Request& r) {
  Credentials credentials{r.query("user"), r.query("pass")};
  if (credentials.user.empty()) credentials.user = "admin";
  if (credentials.password.empty()) credentials.password = defaultPassword();
  return credentials;
}

struct CameraReply {
  int status = 0;
  std::string output;
};

// The URL is plain concatenation, so host must have passed validCameraHost and query must already
// be escaped. Redirects are not followed, so a 3xx comes back as a reply for the caller to refuse.
base::Result<CameraReply> callCamera(const std::string& host, const Credentials& credentials,
                                     const std::string& query) {
  net::ClientRequest request;
  request.url = "http://" + host + "/cgi-bin/configManager.cgi?" + query;
  request.auth = net::ClientRequest::Auth::Digest;
  request.username = credentials.user;
  request.password = credentials.password;
  request.timeout = kCameraCallTimeout;
  request.followRedirects = false;
  request.maxBodyBytes = kMaxCameraReply;
  auto reply = net::Do(request);
  if (!reply) return std::unexpected(reply.error());
  return CameraReply{reply->status, std::move(reply->body)};
}

bool cameraAccepted(int status) { return status >= 200 && status <= 299; }

// The cameras answer a call they refuse with "Error" on the first line.
bool cameraReportedError(std::string_view output) {
  // Without a newline, find gives npos and substr keeps the whole output, so a one-line "Error"
  // reply is caught too.
  const std::string_view first = output.substr(0, output.find('\n'));
  return base::TrimSpace(first) == "Error";
}

// The camera named by the request, or "" after answering the refusal.
std::string requestedCamera(net::ResponseWriter& w, const net::Request& r) {
  const std::string ip = r.query("ip");
  if (ip.empty()) {
    api::Error(w, 400, "missing ip param");
    return "";
  }
  if (!validCameraHost(ip)) {
    api::Error(w, 400, "invalid ip param");
    return "";
  }
  return ip;
}

// A setConfig call: 500 when the camera cannot be asked, 502 with its reply
// when it did not acknowledge, the success data otherwise.
void sendSetting(net::ResponseWriter& w, const net::Request& r, const std::string& query,
                 std::string_view failurePrefix, const std::string& successMessage) {
  const std::string host = requestedCamera(w, r);
  if (host.empty()) return;
  auto reply = callCamera(host, credentialsOf(r), query);
  if (!reply) {
    api::Error(w, 500, std::string(failurePrefix) + reply.error().message());
    return;
  }
  // Both checks are needed because a camera can answer 200 with a body that is not an
  // acknowledgement. The 502 passes that body on, so the caller sees the camera's own text.
  if (!cameraAccepted(reply->status) || !cameraAcknowledged(reply->output)) {
    api::Error(w, 502, "camera response: " + reply->output);
    return;
  }
  api::Success(w, api::Json{{"message", successMessage}});
}

}  // namespace

// Only a missing setting is seeded; a stored value, even a blank one, is kept, and defaultPassword
// then skips the blank one. A failed write is ignored and tried again at the next Init.
void seedDefaultPasswordSetting() {
  std::string stored;
  if (db::GetSetting(kDefaultPasswordSetting, stored)) return;
  (void)db::SetSetting(kDefaultPasswordSetting, std::string(kFactoryPassword));
}

bool validCameraHost(std::string_view host) {
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (parseIPv4(host)) return true;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Trimming each line lets the "OK\r" of a CRLF reply count; an empty output has no such line and
// is a refusal.
bool cameraAcknowledged(std::string_view output) {
  for (const std::string& line : base::Split(output, "\n")) {
    if (base::TrimSpace(line) == "OK") return true;
  }
  return false;
}

void scanDahuaHandler(net::ResponseWriter& w, net::Request& r) {
  if (isOptions(w, r)) return;
  auto devices = DiscoverDahuaDevices(true);
  if (!devices) {
    api::Error(w, 500, devices.error());
    return;
  }
  auto cameras = db::GetAllCameras();
  // A failing camera read counts as no stored cameras, so the scan still answers, with Exists
  // judged against an empty set.
  const ConfiguredIdentities configured = configuredIdentities(cameras ? *cameras : std::vector<models::Camera>{});
  for (DahuaDevice& device : *devices) device.Exists = dahuaDeviceExists(configured, device);
  api::Success(w, *devices);
}

void dahuaSetupHandler(net::ResponseWriter& w, net::Request& r) {
  if (isOptions(w, r)) return;
  // Anything but exactly "true" turns the overlay off, so only "true" or "false" reaches the
  // camera URL.
  const std::string overlay = r.query("osd") == "true" ? "true" : "false";
  const std::string query = "action=setConfig&VideoWidget[0].TimeTitle.EncodeBlend=" + overlay +
                            "&VideoWidget[0].ChannelTitle.EncodeBlend=" + overlay +
                            "&Encode[0].MainFormat[0].Video.Compression=H.264"
                            "&Encode[0].MainFormat[0].Video.BitRate=4096"
                            "&Encode[0].MainFormat[0].Video.FPS=25"
                            "&Encode[0].MainFormat[0].Video.SmartCodec=false";
  sendSetting(w, r, query, "failed to send setup command: ",
              "Dahua camera optimized: Watermark=" + overlay + ", Codec=H.264, Bitrate=4096");
}

void dahuaAlarmHandler(net::ResponseWriter& w, net::Request& r) {
  if (isOptions(w, r)) return;
  const std::string mode = r.query("mode");
  // Only "on" enables the siren; any other mode, or none, disables it, while the message echoes
  // mode as given.
  const std::string enable = mode == "on" ? "true" : "false";
  sendSetting(w, r, "action=setConfig&Siren[0].Enable=" + enable,
              "failed to send alarm command: ", "Dahua alarm " + mode);
}

void dahuaGetConfigHandler(net::ResponseWriter& w, net::Request& r) {
  if (isOptions(w, r)) return;
  const std::string host = requestedCamera(w, r);
  if (host.empty()) return;
  std::string name = r.query("name");
  // The name comes straight from the request, so it is escaped before it goes into the camera URL.
  if (name.empty()) name = "Siren";
  auto reply = callCamera(host, credentialsOf(r), "action=getConfig&name=" + net::QueryEscape(name));
  if (!reply) {
    api::Error(w, 500, "failed to send request: " + reply.error().message());
    return;
  }
  // A refused login or an unknown section is the camera's error, not a
  // configuration.
  if (!cameraAccepted(reply->status) || cameraReportedError(reply->output)) {
    api::Error(w, 502, "camera response: " + reply->output);
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  w.Write(reply->output);
}

}  // namespace dahua
