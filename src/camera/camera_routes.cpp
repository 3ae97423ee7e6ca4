// The camera list, the save of one camera and the bulk addition of RTSP
// cameras.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/stream_sources.h"
#include "app/task.h"
#include "camera/camera_rules.h"
#include "camera/refusal.h"
#include "camera/route_seams.h"
#include "camera/route_table.h"
#include "camera/routes.h"
#include "capture/custom_arg_rules.h"
#include "capture/health.h"
#include "capture/stream_probe.h"
#include "capture/stream_registration.h"
#include "capture/stream_rules.h"
#include "db/db.h"
#include "net/url.h"
#include "store/store.h"

namespace camera {

namespace {

constexpr std::string_view kWebviewDevicePrefix = "webview2:";
// Health checks of one bulk request running at once.
constexpr size_t kBulkHealthChecks = 5;
// Items of one bulk request: each may take a 10-second health check, so a
// longer list would keep its request (and its client) waiting for minutes.
constexpr size_t kMaxBulkItems = 50;

std::atomic<int64_t> keyFrameMeasureDelayMs{2000};

// The live-view pages of the streaming server, reached through the catch-all
// forward: the camera's stream, and for an RTSP camera its main stream.
void fillLiveViewURLs(models::Camera& camera, const std::string& stream) {
  camera.webrtcUrl = "/webrtc.html?src=" + stream;
  if (camera.type == models::kCameraTypeRTSP) camera.webrtcMainUrl = "/webrtc.html?src=" + stream + "_mainstream";
}

void fillLiveViewURLs(models::Camera& camera) { fillLiveViewURLs(camera, net::QueryEscape(camera.id)); }

// ---- List ----

// Camera id -> names of the stations that use it, each station once per camera.
std::map<std::string, std::vector<std::string>> stationNamesByCamera(const std::vector<models::Location>& stations) {
  std::map<std::string, std::vector<std::string>> names;
  std::vector<const std::string*> ids;
  for (const auto& station : stations) {
    ids.clear();
    for (const std::string& id : station.cameraIds) ids.push_back(&id);
    ids.push_back(&station.primaryCameraId);
    ids.push_back(&station.qrcodeCameraId);
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = *ids[i];
      const bool seen = std::any_of(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const std::string* earlier) { return *earlier == id; });
      if (!id.empty() && !seen) names[id].push_back(station.name);
    }
  }
  return names;
}

// A camera in the list's order: unused cameras first; then the latest
// change, then the latest creation.
struct ListPlace {
  const models::Camera* camera;
  bool inUse;
};

void sortForList(std::vector<ListPlace>& places) {
  std::stable_sort(places.begin(), places.end(), [](const ListPlace& a, const ListPlace& b) {
    if (a.inUse != b.inUse) return !a.inUse;
    if (a.camera->updatedAt != b.camera->updatedAt) return a.camera->updatedAt > b.camera->updatedAt;
    return a.camera->createdAt > b.camera->createdAt;
  });
}

// ---- Save ----

// The keys a client may send; every other key of a camera is the system's.
constexpr std::array<std::string_view, 15> kEditableKeys = {
    "id",        "name",    "type",         "mainstream", "substream",       "audio",          "rois",
    "qrWidth",   "scanMode", "selectedCapability", "targetFps", "mac",    "serialNumber", "customInputArgs",
    "customOutputArgs"};

bool isEditableKey(std::string_view key) {
  return std::find(kEditableKeys.begin(), kEditableKeys.end(), key) != kEditableKeys.end();
}

// The camera a save works on, from the look-up to the store.
struct CameraEdit {
  models::Camera camera;
  bool isNew = false;
  std::string storedMainstream;
  std::string storedType;
  std::string storedInputArgs;
  std::string storedOutputArgs;
  bool mainstreamChanged = false;
};

struct BodyID {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &BodyID::id)}; }
};

// The stored camera named by the body, or a new one with the id given or the
// next one of the sequence.
std::expected<CameraEdit, Refusal> startEdit(store::Config& config, const std::string& id) {
  CameraEdit edit;
  if (!id.empty()) {
    if (const models::Camera* stored = store::FindCamera(config, id)) {
      edit.camera = *stored;
      edit.storedMainstream = stored->mainstream;
      edit.storedType = stored->type;
      edit.storedInputArgs = stored->customInputArgs;
      edit.storedOutputArgs = stored->customOutputArgs;
      return edit;
    }
    if (!validClientCameraID(id)) {
      return std::unexpected(plainRefusal(400, "camera id must be 1 to 30 letters, digits, '_' or '-'"));
    }
  }
  edit.isNew = true;
  edit.camera.scanMode = "qr";
  edit.camera.id = id;
  if (id.empty()) {
    auto next = db::NextCameraID();
    if (!next) return std::unexpected(plainRefusal(500, next.error().message()));
    edit.camera.id = std::move(*next);
  }
  return edit;
}

// Only editable keys; capture settings of webcams only once they exist.
std::optional<Refusal> checkBodyKeys(std::string_view body, const CameraEdit& edit) {
  auto parsed = api::ParseJSON(body);
  // Anything but an object is refused by the decoding that follows.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& item : parsed->items()) {
    if (!isEditableKey(item.key())) {
      return plainRefusal(400, fmt::format("field '{}' is read-only or not allowed", item.key()));
    }
  }
  if (edit.isNew && parsed->contains("selectedCapability")) {
    return plainRefusal(400, "field 'selectedCapability' is not allowed during camera creation");
  }
  if (edit.isNew && parsed->contains("targetFps")) {
    return plainRefusal(400, "field 'targetFps' is not allowed during camera creation");
  }
  if (!edit.isNew && edit.storedType == models::kCameraTypeRTSP && parsed->contains("targetFps")) {
    return plainRefusal(400, "field 'targetFps' is not allowed for RTSP cameras");
  }
  return std::nullopt;
}

// Custom FFmpeg arguments hold only the options the recorder allows. Only a
// text the body changes is checked: a camera stored by an older version with
// other options stays editable, and the recorder leaves those out.
std::optional<Refusal> checkCustomArgs(const CameraEdit& edit) {
  struct Field {
    std::string_view name;
    const std::string& text;
    const std::string& stored;
    capture::CustomArgsPart part;
  };
  const Field fields[] = {
      {"customInputArgs", edit.camera.customInputArgs, edit.storedInputArgs, capture::CustomArgsPart::Input},
      {"customOutputArgs", edit.camera.customOutputArgs, edit.storedOutputArgs, capture::CustomArgsPart::Output}};
  for (const Field& field : fields) {
    if (field.text == field.stored) continue;
    if (auto refusal = capture::CustomArgsRefusal(field.text, field.part)) {
      return plainRefusal(400, fmt::format("field '{}': {}", field.name, *refusal));
    }
  }
  return std::nullopt;
}

std::optional<Refusal> applyBody(std::string_view body, CameraEdit& edit) {
  // The id was settled by the look-up ("" in the body of a new camera does
  // not undo the allocated one).
  const std::string id = edit.camera.id;
  if (auto decoded = api::DecodeStrict(body, edit.camera); !decoded) {
    return plainRefusal(400, decoded.error().message());
  }
  edit.camera.id = id;
  if (auto refusal = streamAddressRefusal(edit.camera)) return plainRefusal(400, *refusal);
  if (auto refusal = webcamDeviceRefusal(edit.camera)) return plainRefusal(400, *refusal);
  return checkCustomArgs(edit);
}

// The selection takes the listed mode's frame rate and default flag.
std::optional<Refusal> matchSelectedCapability(models::Camera& camera) {
  if (!camera.selectedCapability || camera.capabilities.empty()) return std::nullopt;
  models::CameraCapability& selected = *camera.selectedCapability;
  for (const auto& capability : camera.capabilities) {
    if (capability.format == selected.format && capability.width == selected.width &&
        capability.height == selected.height) {
      selected.fps = capability.fps;
      selected.isDefault = capability.isDefault;
      return std::nullopt;
    }
  }
  return plainRefusal(400, "selectedCapability is not supported by this camera (resolution/format mismatch)");
}

void settleDerivedFields(CameraEdit& edit) {
  normalizeRTSPStreamHosts(edit.camera);
  const base::Time now = base::Now();
  edit.camera.updatedAt = now;
  if (edit.isNew) edit.camera.createdAt = now;
  if (edit.camera.type == models::kCameraTypeWebcam) edit.camera.gopSeconds = 0;
  edit.mainstreamChanged = edit.isNew || !capture::AreURLsEqual(edit.storedMainstream, edit.camera.mainstream);
}

bool needsWebcamProbe(const CameraEdit& edit) {
  const std::string& device = edit.camera.mainstream;
  return edit.camera.type == models::kCameraTypeWebcam && edit.mainstreamChanged && !device.empty() &&
         !device.starts_with(kWebviewDevicePrefix) && currentRouteSeams().probeWebcamModes;
}

// Runs with the store unlocked: the probe may take 10 seconds.
void probeWebcamModes(models::Camera& camera) {
  const auto probe = currentRouteSeams().probeWebcamModes;
  if (!probe) return;
  auto modes = probe(camera.mainstream, camera.targetFps);
  if (!modes || modes->capabilities.empty()) {
    app::Event log = app::Log().Error();
    log.Str("device", camera.mainstream);
    if (!modes) log.Err(modes.error());
    log.Msg("[api] Failed to probe webcam capabilities");
    return;
  }
  camera.capabilities = std::move(modes->capabilities);
  camera.selectedCapability = modes->selected;
}

// While the store was unlocked the camera may have been deleted (it must not
// come back as a new one) or created by another request.
std::optional<Refusal> checkStillSaveable(store::Config& config, const CameraEdit& edit) {
  const bool present = store::FindCamera(config, edit.camera.id) != nullptr;
  if (!edit.isNew && !present) return translatedRefusal("CAMERA_NOT_FOUND", {{"camID", edit.camera.id}});
  if (edit.isNew && present) return translatedRefusal("CAMERA_ALREADY_EXISTS");
  return std::nullopt;
}

// No two cameras are one device, and no two share a main stream.
std::optional<Refusal> checkDuplicates(const store::Config& config, const CameraEdit& edit) {
  for (const auto& other : config.Cameras) {
    if (other.id != edit.camera.id && sameCameraIdentity(edit.camera, other)) {
      return translatedRefusal("CAMERA_ALREADY_EXISTS");
    }
  }
  if (!edit.mainstreamChanged || edit.camera.mainstream.empty()) return std::nullopt;
  for (const auto& other : config.Cameras) {
    if (other.id != edit.camera.id && capture::AreURLsEqual(other.mainstream, edit.camera.mainstream)) {
      return translatedRefusal("CAMERA_ALREADY_EXISTS");
    }
  }
  return std::nullopt;
}

// The database first: the store only ever holds what the database holds.
std::optional<Refusal> storeCamera(store::Config& config, const models::Camera& camera) {
  if (auto saved = db::SaveCamera(camera); !saved) return plainRefusal(500, saved.error().message());
  if (models::Camera* stored = store::FindCamera(config, camera.id)) {
    *stored = camera;
  } else {
    config.Cameras.push_back(camera);
  }
  return std::nullopt;
}

// The key-frame interval of a new main stream, measured in the background
// and stored when the camera still has that stream.
void measureKeyFrameInterval(const std::string& cameraID) {
  auto camera = store::GetCameraByID(cameraID);
  if (!camera) return;
  auto gop = capture::CalculateGOP(*camera);
  if (!gop || *gop <= 0) return;
  store::Update([&](store::Config& config) {
    models::Camera* stored = store::FindCamera(config, cameraID);
    if (stored == nullptr || stored->mainstream != camera->mainstream) return;
    models::Camera changed = *stored;
    changed.gopSeconds = *gop;
    changed.updatedAt = base::Now();
    if (db::SaveCamera(changed)) *stored = std::move(changed);
  });
}

void scheduleKeyFrameMeasurement(const std::string& cameraID) {
  (void)app::After(std::chrono::milliseconds(keyFrameMeasureDelayMs.load()),
                   [cameraID] { measureKeyFrameInterval(cameraID); });
}

// Runs the save under the store lock (released around the webcam probe);
// the stored camera, or the refusal.
std::expected<CameraEdit, Refusal> saveUnderLock(std::string_view body, const std::string& givenID) {
  using Edit = std::expected<CameraEdit, Refusal>;
  auto finish = [](store::Config& config, Edit& edit) -> Edit {
    if (auto refusal = checkDuplicates(config, *edit)) return std::unexpected(*refusal);
    if (auto refusal = storeCamera(config, edit->camera)) return std::unexpected(*refusal);
    return std::move(edit);
  };
  bool probe = false;
  Edit edit = store::Update([&](store::Config& config) -> Edit {
    auto started = startEdit(config, givenID);
    if (!started) return started;
    if (auto refusal = checkBodyKeys(body, *started)) return std::unexpected(*refusal);
    if (auto refusal = applyBody(body, *started)) return std::unexpected(*refusal);
    settleDerivedFields(*started);
    if (auto refusal = matchSelectedCapability(started->camera)) return std::unexpected(*refusal);
    probe = needsWebcamProbe(*started);
    if (probe) return started;
    return finish(config, started);
  });
  if (!edit || !probe) return edit;

  probeWebcamModes(edit->camera);
  return store::Update([&](store::Config& config) -> Edit {
    if (auto refusal = checkStillSaveable(config, *edit)) return std::unexpected(*refusal);
    return finish(config, edit);
  });
}

// ---- Bulk save ----

struct BulkItem {
  std::string name;
  std::string rtsp;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("name", &BulkItem::name), api::field("rtsp", &BulkItem::rtsp)};
  }
};

struct BulkRequest {
  std::vector<BulkItem> items;
  static constexpr auto jsonFields() { return std::tuple{api::field("items", &BulkRequest::items)}; }
};

struct BulkResult {
  std::string name;
  std::string rtsp;
  std::string status;  // "success" or "error"
  std::string id;
  std::string message;
  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("name", &BulkResult::name), field("rtsp", &BulkResult::rtsp),
                      field("status", &BulkResult::status), field("id", &BulkResult::id, api::kOmitEmpty),
                      field("message", &BulkResult::message, api::kOmitEmpty)};
  }
};

// The streams of the request so far and of the cameras stored when it came.
struct KnownStreams {
  std::mutex mu;
  std::set<std::string> urls;
};

// "cam_<seconds>_<index>", or with a further "_<n>" when a stored camera has
// that id already (another bulk request in the same second).
std::string freeBulkCameraID(store::Config& config, int64_t seconds, size_t index) {
  const std::string base = fmt::format("cam_{}_{}", seconds, index);
  std::string id = base;
  for (int n = 2; store::FindCamera(config, id) != nullptr; ++n) id = fmt::format("{}_{}", base, n);
  return id;
}

BulkResult addBulkItem(const BulkItem& item, size_t index, KnownStreams& known) {
  BulkResult result{item.name, item.rtsp, "error", "", ""};
  if (!item.rtsp.starts_with("rtsp://") || !app::IsPlainStreamAddress(item.rtsp)) {
    result.message = "Invalid RTSP URL format";
    return result;
  }
  capture::RTSPStreamPair streams{item.rtsp, item.rtsp};
  if (auto detected = capture::DetectRTSPStreams(item.rtsp)) streams = std::move(*detected);
  {
    std::lock_guard lock(known.mu);
    if (known.urls.contains(item.rtsp) || known.urls.contains(streams.mainstream) ||
        known.urls.contains(streams.substream)) {
      result.message = "RTSP stream (Main or Sub) already exists in system";
      return result;
    }
    known.urls.insert(item.rtsp);
    if (!streams.mainstream.empty()) known.urls.insert(streams.mainstream);
    if (!streams.substream.empty()) known.urls.insert(streams.substream);
  }

  models::Camera camera;
  camera.name = item.name;
  camera.type = std::string(models::kCameraTypeRTSP);
  camera.mainstream = streams.mainstream;
  camera.substream = streams.substream;
  const models::CameraHealthStatus health = capture::GetCameraHealth(camera, "main");
  if (!health.isOnline) {
    result.message = health.error;
    return result;
  }

  const base::Time now = base::Now();
  camera.createdAt = now;
  camera.updatedAt = now;
  normalizeRTSPStreamHosts(camera);
  const bool stored = store::Update([&](store::Config& config) {
    camera.id = freeBulkCameraID(config, now.UnixSeconds(), index);
    if (auto saved = db::SaveCamera(camera); !saved) {
      result.message = saved.error().message();
      return false;
    }
    config.Cameras.push_back(camera);
    return true;
  });
  if (!stored) return result;
  result.status = "success";
  result.id = camera.id;
  capture::QueueStreamSync(camera.id, true);
  return result;
}

}  // namespace

void SetKeyFrameMeasureDelay(std::chrono::milliseconds delay) { keyFrameMeasureDelayMs.store(delay.count()); }

void listCamerasHandler(net::ResponseWriter& w, net::Request&) {
  std::vector<models::Camera> cameras;
  std::map<std::string, std::vector<std::string>> usedBy;
  store::Read([&](const store::Config& config) {
    // Each camera is copied once, already in the list's order.
    usedBy = stationNamesByCamera(config.Locations);
    std::vector<ListPlace> order;
    order.reserve(config.Cameras.size());
    for (const auto& camera : config.Cameras) order.push_back({&camera, usedBy.contains(camera.id)});
    sortForList(order);
    cameras.reserve(order.size());
    for (const ListPlace& place : order) cameras.push_back(*place.camera);
  });
  const std::string now = std::to_string(base::Now().UnixSeconds());
  for (auto& camera : cameras) {
    const std::string stream = net::QueryEscape(camera.id);
    camera.thumbnailUrl = "/api/camera/thumbnail?id=" + stream + "&t=" + now;
    fillLiveViewURLs(camera, stream);
    if (auto it = usedBy.find(camera.id); it != usedBy.end()) {
      camera.inUse = true;
      camera.usedInLocations = std::move(it->second);
    }
  }
  api::Success(w, cameras);
}

void saveCameraHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string& body = r.body();
  if (const base::Status& read = r.bodyError(); !read) return api::Error(w, 400, read.error());
  BodyID given;
  (void)api::DecodeLenient(body, given);

  auto saved = saveUnderLock(body, given.id);
  if (!saved) return answer(w, r, saved.error());

  capture::QueueStreamSync(saved->camera.id, true);
  models::Camera reply = saved->camera;
  fillLiveViewURLs(reply);
  api::Success(w, reply);
  if (reply.type == models::kCameraTypeRTSP && saved->mainstreamChanged) scheduleKeyFrameMeasurement(reply.id);
}

void bulkSaveCameraHandler(net::ResponseWriter& w, net::Request& r) {
  BulkRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
  if (request.items.size() > kMaxBulkItems) {
    return api::Error(w, 400, fmt::format("too many items: {} (at most {} per request)", request.items.size(),
                                          kMaxBulkItems));
  }

  KnownStreams known;
  store::Read([&](const store::Config& config) {
    for (const auto& camera : config.Cameras) {
      if (!camera.mainstream.empty()) known.urls.insert(camera.mainstream);
      if (!camera.substream.empty()) known.urls.insert(camera.substream);
    }
  });

  // A few workers take the items in turn: a request of any length runs no
  // more threads (and health checks) at once than that.
  const size_t count = request.items.size();
  std::vector<BulkResult> results(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        results[i] = addBulkItem(request.items[i], i, known);
      } catch (const std::exception& e) {
        results[i] = BulkResult{request.items[i].name, request.items[i].rtsp, "error", "", e.what()};
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::min(count, kBulkHealthChecks); ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  api::Success(w, results);
}

}  // namespace camera
