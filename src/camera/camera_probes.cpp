// A camera's key-frame interval, the audio sources a station can record
// with, and the widths a camera can scan codes at.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/task.h"
#include "camera/camera_checks.h"
#include "camera/camera_rules.h"
#include "camera/request_params.h"
#include "camera/routes.h"
#include "capture/stream_probe.h"
#include "db/db.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "webcam/devices.h"

namespace camera {

namespace {

// ---- Key-frame interval ----

struct GOPReply {
  std::string id;
  // Zero means not measured yet: the handler serves a stored value only when it is above zero.
  double gopSeconds = 0;
  std::string source;  // "cache" or "ffprobe"

  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &GOPReply::id), api::field("gopSeconds", &GOPReply::gopSeconds),
                      api::field("source", &GOPReply::source)};
  }
};

// A stream that is no RTSP address is never handed to ffprobe.
base::Result<double> measureGOP(const models::Camera& camera) {
  if (streamAddressRefusal(camera)) return base::Fail(std::string(kNotRTSPAddress));
  return capture::CalculateGOP(camera);
}

// Stores the measured interval on the camera when it still has the stream
// that was measured; its change time stays.
void storeGOP(const models::Camera& measured, double gopSeconds) {
  store::Update([&](store::Config& config) {
    models::Camera* camera = store::FindCamera(config, measured.id);
    // A camera deleted or given another main stream meanwhile is left alone, since the interval
    // measured belongs to the old stream.
    if (camera == nullptr || camera->mainstream != measured.mainstream) return;
    models::Camera changed = *camera;
    changed.gopSeconds = gopSeconds;
    // The record in memory changes only after the database save succeeds, so both keep the same
    // value.
    if (db::SaveCamera(changed)) *camera = std::move(changed);
  });
}

// ---- Audio sources ----

struct AudioItem {
  std::string name;
  std::string type;  // "micrortsp" or "microphone"
  std::string id;    // what a station stores as its audioSourceId
  // True when some station already records with this source as its audioSourceId.
  bool exists = false;
  // For a camera, whether its main stream carries sound; for a device, whether it came from the
  // audio list.
  bool isAvailable = false;

  static constexpr auto jsonFields() {
    using A = AudioItem;
    return std::tuple{api::field("name", &A::name), api::field("type", &A::type), api::field("id", &A::id),
                      api::field("exists", &A::exists), api::field("isAvailable", &A::isAvailable)};
  }
};

struct AudioProbeRequest {
  std::vector<std::string> ids;
  static constexpr auto jsonFields() { return std::tuple{api::field("ids", &AudioProbeRequest::ids)}; }
};

struct AudioProbeReply {
  std::vector<AudioItem> items;
  static constexpr auto jsonFields() { return std::tuple{api::field("items", &AudioProbeReply::items)}; }
};

// The items of one request, added by its tasks as they finish.
class AudioItems : public std::enable_shared_from_this<AudioItems> {
 public:
  void Add(AudioItem item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  // Runs fn in a task of its own; Wait waits for it even when it throws.
  void Go(std::function<void(AudioItems&)> fn) {
    {
      std::lock_guard lock(mu_);
      // Counted before the task starts, so a Wait that comes first still waits for it.
      ++running_;
    }
    app::Go([self = shared_from_this(), fn = std::move(fn)] {
      // The destructor lowers the count when fn returns or throws, so Wait never hangs on a failed
      // task.
      struct Done {
        AudioItems& items;
        ~Done() { items.done(); }
      } done{*self};
      fn(*self);
    });
  }
  std::vector<AudioItem> Wait() {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return running_ == 0; });
    // The items are moved out, so a second Wait would return an empty list.
    return std::move(items_);
  }

 private:
  void done() {
    std::lock_guard lock(mu_);
    --running_;
    finished_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable finished_;
  std::vector<AudioItem> items_;
  int running_ = 0;
};

struct AudioSnapshot {
  std::set<std::string> stationSources;
  std::map<std::string, models::Camera> cameras;
};

// Stations and cameras are copied under the read, so the slow probes below run without the store
// lock.
AudioSnapshot audioSnapshot() {
  return store::Read([](const store::Config& config) {
    AudioSnapshot snapshot;
    for (const auto& station : config.Locations) {
      if (!station.audioSourceId.empty()) snapshot.stationSources.insert(station.audioSourceId);
    }
    for (const auto& camera : config.Cameras) snapshot.cameras.emplace(camera.id, camera);
    return snapshot;
  });
}

// One task per stored RTSP camera asked for (an id asked for twice is probed
// once and listed twice); every other id is listed at once as unavailable.
void addCameraItems(const std::vector<std::string>& ids, const AudioSnapshot& snapshot,
                    const std::shared_ptr<AudioItems>& items) {
  // Keyed by id, so the probe of an id asked for three times runs once and its item is added three
  // times.
  std::map<std::string, size_t> probes;  // camera id -> times asked
  for (const std::string& id : ids) {
    auto found = snapshot.cameras.find(id);
    if (found != snapshot.cameras.end() && found->second.type == models::kCameraTypeRTSP) {
      ++probes[id];
      continue;
    }
    // An id that names no stored camera is listed as "Unknown"; neither it nor a stored non-RTSP
    // camera is marked as used by a station.
    items->Add(AudioItem{found != snapshot.cameras.end() ? found->second.name : "Unknown", "micrortsp", id, false,
                         false});
  }
  for (const auto& [id, times] : probes) {
    const models::Camera& camera = snapshot.cameras.at(id);
    AudioItem item{camera.name, "micrortsp", id, snapshot.stationSources.contains(id), false};
    // The camera and item are copied into the task, as the snapshot may be gone when it runs.
    items->Go([camera, item, times = times](AudioItems& found) mutable {
      item.isAvailable = cameraHasAudio(camera);
      for (size_t i = 0; i < times; ++i) found.Add(item);
    });
  }
}

void addDeviceItems(const std::set<std::string>& stationSources, const std::shared_ptr<AudioItems>& items) {
  items->Go([stationSources](AudioItems& found) {
    const webcam::DeviceLists devices = webcam::ListMicrophones();
    // Audio devices are listed as available, video devices as unavailable, both under type
    // "microphone".
    for (const auto& [list, available] : {std::pair{&devices.audio, true}, std::pair{&devices.video, false}}) {
      for (const auto& device : *list) {
        found.Add(AudioItem{device.name, "microphone", device.value, stationSources.contains(device.value),
                            available});
      }
    }
  });
}

// ---- QR resolutions ----

struct QRResolutionOption {
  int width = 0;
  std::string label;
  bool isDefault = false;

  static constexpr auto jsonFields() {
    using O = QRResolutionOption;
    return std::tuple{api::field("width", &O::width), api::field("label", &O::label),
                      api::field("isDefault", &O::isDefault)};
  }
};

struct QRResolutionResponse {
  std::vector<QRResolutionOption> options;
  std::string message;

  static constexpr auto jsonFields() {
    using R = QRResolutionResponse;
    return std::tuple{api::field("options", &R::options), api::field("message", &R::message)};
  }
};

struct QRWidth {
  int width;
  std::string_view labelCode;
  bool isDefault;
};

// Each width has the label code it is shown with; 1920 is the one option marked default.
constexpr QRWidth kQRWidths[] = {
    {640, "QR_RES_480P", false},   {1280, "QR_RES_720P", false},  {1920, "QR_RES_1080P", true},
    {2560, "QR_RES_1440P", false}, {3840, "QR_RES_2160P", false}, {7680, "QR_RES_4320P", false},
};

}  // namespace

void cameraGOPHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.query("id");
  if (id.empty()) return api::Error(w, 400, "missing id");
  auto camera = store::GetCameraByID(id);
  if (!camera) return api::Error(w, 404, "camera not found");

  const bool refresh = r.query("refresh") == "true";
  // Without refresh=true a stored value above zero is answered as is, with no ffprobe run.
  if (!refresh && camera->gopSeconds > 0) return api::Success(w, GOPReply{id, camera->gopSeconds, "cache"});

  auto measured = measureGOP(*camera);
  if (!measured) return api::Error(w, 500, measured.error());
  // Stored on refresh or when the value changed: a stored 0 measured as 2.0 is saved, an unchanged
  // value is not written again.
  if (refresh || *measured != camera->gopSeconds) storeGOP(*camera, *measured);
  api::Success(w, GOPReply{id, *measured, "ffprobe"});
}

void cameraAudioProbeHandler(net::ResponseWriter& w, net::Request& r) {
  AudioProbeRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());

  const AudioSnapshot snapshot = audioSnapshot();
  auto items = std::make_shared<AudioItems>();
  addCameraItems(request.ids, snapshot, items);
  addDeviceItems(snapshot.stationSources, items);
  // Wait returns once every task finished; the unknown and non-RTSP ids come first, probed items
  // in the order their tasks end.
  api::Success(w, AudioProbeReply{items->Wait()});
}

void listQRResolutionOptionsHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string language = messageLanguageOrDefault(r);
  QRResolutionResponse reply;
  for (const QRWidth& option : kQRWidths) {
    reply.options.push_back({option.width, i18n::T(language, option.labelCode).Message, option.isDefault});
  }
  reply.message = i18n::T(language, "QR_RES_DESCRIPTION").Message;
  api::Success(w, reply);
}

}  // namespace camera
