// The webcams that can be added, and a still picture of any camera or
// candidate source.

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/stream_sources.h"
#include "base/strings.h"
#include "camera/camera_checks.h"
#include "camera/camera_rules.h"
#include "camera/request_params.h"
#include "camera/routes.h"
#include "capture/health.h"
#include "capture/stream_rules.h"
#include "capture/thumbnails.h"
#include "i18n/i18n.h"
#include "models/webcam_info.h"
#include "store/store.h"
#include "store/webcam_engine.h"
#include "webcam/devices.h"
#include "webcam/engine.h"
#include "webcam/supervisor.h"

namespace camera {

namespace {

constexpr std::string_view kWebviewDevicePrefix = "webview2:";

std::atomic<int64_t> webcamListDeadlineMs{35000};

// The devices the webcam worker listed last: under its engine the thumbnail
// route shows only these.
std::mutex workerDevicesMu;
std::set<std::string> workerDevices;

// ---- Webcam list ----

// One device as the worker's "list-devices" answers it (the page may add
// keys of its own).
struct WorkerDeviceEntry {
  std::string name;
  std::string deviceId;
  std::string thumbnailUrl;  // a data URL, or empty
  bool isBusy = false;

  static constexpr auto jsonFields() {
    using E = WorkerDeviceEntry;
    return std::tuple{api::field("name", &E::name), api::field("deviceId", &E::deviceId),
                      api::field("thumbnailUrl", &E::thumbnailUrl), api::field("isBusy", &E::isBusy)};
  }
};

struct WebcamListReply {
  std::vector<models::WebcamInfo> webcams;
  std::string message;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("webcams", &WebcamListReply::webcams),
                      api::field("message", &WebcamListReply::message)};
  }
};

// Why the worker could not list its devices: the HTTP status and the text.
struct ListFailure {
  int status = 503;
  std::string message;
};

std::set<std::string> storedWorkerWebcams() {
  return store::Read([](const store::Config& config) {
    std::set<std::string> devices;
    for (const auto& camera : config.Cameras) {
      if (camera.mainstream.starts_with(kWebviewDevicePrefix)) devices.insert(camera.mainstream);
    }
    return devices;
  });
}

void rememberWorkerDevices(const std::vector<models::WebcamInfo>& webcams) {
  std::set<std::string> values;
  for (const auto& webcam : webcams) values.insert(webcam.value);
  std::lock_guard lock(workerDevicesMu);
  workerDevices = std::move(values);
}

// The worker's devices, each previewed as the picture of its value. The
// worker program is started when it does not run; the whole wait is bounded.
std::expected<std::vector<models::WebcamInfo>, ListFailure> listWorkerWebcams() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(webcamListDeadlineMs.load());
  if (!webcam::webview2WaitUntilAvailable(deadline)) {
    return std::unexpected(ListFailure{503, webcam::kWorkerNotAvailable});
  }
  auto answer = webcam::SendCommandResult(deadline, "", "list-devices", std::nullopt, "", {});
  if (!answer) return std::unexpected(ListFailure{503, answer.error().message()});
  std::vector<WorkerDeviceEntry> entries;
  if (auto decoded = api::FromJSON(*answer, entries, false); !decoded) {
    return std::unexpected(ListFailure{500, decoded.error().message()});
  }

  const std::set<std::string> stored = storedWorkerWebcams();
  std::vector<models::WebcamInfo> webcams;
  for (const auto& entry : entries) {
    models::WebcamInfo info;
    info.name = entry.name;
    info.value = std::string(kWebviewDevicePrefix) + entry.deviceId;
    info.thumbnailUrl = entry.thumbnailUrl;
    info.isBusy = entry.isBusy;
    info.exists = stored.contains(info.value);
    capture::cacheWebcamPreview(info.value, entry.thumbnailUrl);
    webcams.push_back(std::move(info));
  }
  rememberWorkerDevices(webcams);
  return webcams;
}

// ---- Thumbnail ----

// The query of a thumbnail request.
struct ThumbnailQuery {
  std::string id;
  std::string rtsp;
  std::string webcam;
  std::string role;  // "main" or "sub"
};

// A refusal of the thumbnail route (JSON envelope, code "ERROR").
struct ThumbnailRefusal {
  int status = 400;
  std::string message;
};

// The camera whose picture is asked for, and whether it is a stored one.
struct ThumbnailSubject {
  models::Camera camera;
  bool stored = false;
};

// Only a device of the engine's listing is opened: under the worker engine
// the devices it listed last, otherwise this machine's capture devices by
// value or by name. Anything else could make FFmpeg open any file.
bool isListedWebcam(const std::string& device) {
  if (store::configuredWebcamEngine() == store::kWebcamEngineWebview2) {
    std::lock_guard lock(workerDevicesMu);
    return workerDevices.contains(device);
  }
  for (const auto& listed : webcam::listVideoDevices()) {
    if (listed.value == device || listed.name == device) return true;
  }
  return false;
}

std::expected<ThumbnailSubject, ThumbnailRefusal> thumbnailSubject(const ThumbnailQuery& q) {
  const int given = !q.id.empty() + !q.rtsp.empty() + !q.webcam.empty();
  if (given == 0) return std::unexpected(ThumbnailRefusal{400, "missing id, rtsp or webcam"});
  if (given > 1) return std::unexpected(ThumbnailRefusal{400, "only one of id, rtsp or webcam should be provided"});

  if (!q.rtsp.empty()) {
    if (!app::IsRTSPStreamSource(q.rtsp)) {
      return std::unexpected(ThumbnailRefusal{400, std::string(kRTSPArgumentRefusal)});
    }
    return ThumbnailSubject{temporaryCamera(q.rtsp, models::kCameraTypeRTSP, q.rtsp), false};
  }
  if (!q.webcam.empty()) {
    if (!isListedWebcam(q.webcam)) return std::unexpected(ThumbnailRefusal{404, "webcam device not found"});
    return ThumbnailSubject{temporaryCamera(q.webcam, models::kCameraTypeWebcam, q.webcam), false};
  }
  auto camera = store::GetCameraByID(q.id);
  if (!camera) return std::unexpected(ThumbnailRefusal{404, "camera not found"});
  return ThumbnailSubject{std::move(*camera), true};
}

// A stored RTSP camera that is offline may have moved to another network
// address; it is checked again there.
void recoverMovedCamera(ThumbnailSubject& subject, const std::string& role, models::CameraHealthStatus& status) {
  if (!subject.stored || status.isOnline || !moveToRecoveredAddress(subject.camera)) return;
  status = checkedHealth(subject.camera, role);
}

// The host of the checked stream of an RTSP camera, without port or brackets.
std::string cameraIP(const models::Camera& camera, const std::string& role) {
  if (camera.type != models::kCameraTypeRTSP) return "";
  const std::string& stream = role == "main" || camera.substream.empty() ? camera.mainstream : camera.substream;
  auto url = capture::ParseStreamURL(stream);
  return url ? capture::HostWithoutPort(url->host) : "";
}

// RFC 3339 with whole seconds and the local offset.
std::string pictureDate(base::Time time) { return base::FormatRFC3339Nano(base::Time::FromUnix(time.UnixSeconds())); }

}  // namespace

void SetWebcamListDeadline(std::chrono::milliseconds deadline) { webcamListDeadlineMs.store(deadline.count()); }

void listWebcamsAPIHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string language = messageLanguage(r);
  const i18n::Translation warning = i18n::T(language, "WEBCAM_STABILITY_WARNING");
  WebcamListReply reply;
  reply.message = warning.Suggestion.empty() ? warning.Message : warning.Message + " " + warning.Suggestion;

  if (store::configuredWebcamEngine() == store::kWebcamEngineWebview2) {
    auto listed = listWorkerWebcams();
    if (!listed) return api::Error(w, listed.error().status, listed.error().message);
    reply.webcams = std::move(*listed);
  } else {
    reply.webcams = webcam::listWebcams();
  }
  api::Success(w, reply);
}

void cameraThumbnailHandler(net::ResponseWriter& w, net::Request& r) {
  ThumbnailQuery q{r.query("id"), r.query("rtsp"), r.query("webcam"), r.query("role") == "main" ? "main" : "sub"};
  q.rtsp = reassembleRTSPAddress(q.rtsp, r, {"rtsp", "t", "role", "id", "webcam"});
  auto subject = thumbnailSubject(q);
  if (!subject) return api::Error(w, subject.error().status, subject.error().message);

  models::CameraHealthStatus status = checkedHealth(subject->camera, q.role);
  recoverMovedCamera(*subject, q.role, status);
  if (status.thumbnail.empty()) return api::Error(w, 500, status.error);
  auto picture = capture::decodeBase64Image(status.thumbnail);
  if (!picture) return api::Error(w, 500, picture.error());

  net::Header& headers = w.Header();
  headers.Set("Content-Type", "image/jpeg");
  headers.Set("X-Thumbnail-Source", status.source);
  headers.Set("X-Camera-Type", subject->camera.type);
  if (const std::string ip = cameraIP(subject->camera, q.role); !ip.empty()) headers.Set("X-Camera-Ip", ip);
  if (!base::IsZero(status.thumbnailTime)) headers.Set("X-Thumbnail-Date", pictureDate(status.thumbnailTime));
  headers.Set("Cache-Control", "public, max-age=5");
  w.WriteHeader(200);
  w.Write(*picture);
}

}  // namespace camera
