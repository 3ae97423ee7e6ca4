#include "capture/stream_registration.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "app/log.h"
#include "app/stream_sources.h"
#include "app/task.h"
#include "capture/command_lines.h"
#include "capture/recorder_settings.h"
#include "capture/stream_rules.h"
#include "net/http_client.h"
#include "net/url.h"
#include "store/store.h"
#include "store/webcam_engine.h"

namespace capture {

namespace {

constexpr const char* kMainStreamSuffix = "_mainstream";

struct CameraStreams {
  std::string id;
  std::string type;
  std::string mainstream;
  std::string substream;
};

// The answer is not looked at: a server that is down or refuses changes
// nothing, and the next start of the server, a capture or a camera save
// registers again.
void send(const std::string& method, const std::string& query) {
  const auto deps = GetRecorderDeps();
  net::ClientRequest request;
  request.method = method;
  request.url = deps->streamingServerURL + "/api/streams?" + query;
  request.timeout = GetRecorderTimings().streamRequestTimeout;
  request.connectTimeout = request.timeout;
  (void)net::Do(request);
}

void putStream(const std::string& name, const std::string& source) {
  send("PUT", "name=" + net::QueryEscape(name) + "&src=" + net::QueryEscape(source));
}

void deleteStream(const std::string& name) { send("DELETE", "name=" + net::QueryEscape(name)); }

std::optional<CameraStreams> lookUp(const std::string& cameraID) {
  return store::Read([&](const store::Config& config) -> std::optional<CameraStreams> {
    const models::Camera* camera = store::FindCamera(config, cameraID);
    if (camera == nullptr) return std::nullopt;
    return CameraStreams{camera->id, camera->type, camera->mainstream, camera->substream};
  });
}

void addStreams(const std::string& cameraID) {
  auto camera = lookUp(cameraID);
  if (!camera) return;
  if (camera->type == models::kCameraTypeRTSP) {
    // The routes refuse such addresses; one stored by an older version is
    // never handed over, since the server reads what follows a blank, a line
    // break or a "#" as options of its own.
    if (!app::IsPlainStreamAddress(camera->mainstream) || !app::IsPlainStreamAddress(camera->substream)) {
      app::Log().Warn().Str("camera", camera->id).Msg("[recording] camera stream address refused, not registered");
      return;
    }
    putStream(camera->id, camera->substream.empty() ? camera->mainstream : camera->substream);
    putStream(camera->id + kMainStreamSuffix, camera->mainstream);
  } else if (camera->type == models::kCameraTypeWebcam &&
             store::configuredWebcamEngine() == store::kWebcamEngineFFmpeg) {
    putStream(camera->id, WebcamStreamSource(camera->id));
  }
}

// The registration changes waiting per camera, and whether a task is
// sending them.
struct SyncQueues {
  std::mutex mu;
  std::map<std::string, std::deque<bool>> waiting;  // true: add, false: remove
};

// Never destroyed: sending tasks may still run while the process exits.
SyncQueues& syncQueues() {
  static SyncQueues& q = *new SyncQueues();
  return q;
}

// What waits ends in the same state when folded: a removal makes every
// earlier waiting change moot; a registration after a removal must follow it
// (a camera whose type changed keeps no stale stream), one after a
// registration adds nothing.
void fold(std::deque<bool>& waiting, bool add) {
  if (!add) {
    waiting.assign(1, false);
  } else if (waiting.empty() || !waiting.back()) {
    waiting.push_back(true);
  }
}

void sendWaiting(const std::string& cameraID) {
  auto& q = syncQueues();
  while (true) {
    bool add = false;
    {
      std::lock_guard lock(q.mu);
      auto it = q.waiting.find(cameraID);
      if (it->second.empty()) {
        q.waiting.erase(it);
        return;
      }
      add = it->second.front();
      it->second.pop_front();
    }
    syncGo2rtcStream(cameraID, add);
  }
}

}  // namespace

void QueueStreamSync(const std::string& cameraID, bool add) {
  auto& q = syncQueues();
  {
    std::lock_guard lock(q.mu);
    auto [it, first] = q.waiting.try_emplace(cameraID);
    fold(it->second, add);
    // A camera with an entry already has its sending task.
    if (!first) return;
  }
  app::Go([cameraID] { sendWaiting(cameraID); });
}

std::string WebcamStreamSource(const std::string& cameraID) {
  return fmt::format("ffmpeg:udp://127.0.0.1:{}?pkt_size=1316", WebcamStreamPort(cameraID));
}

void syncGo2rtcStream(const std::string& cameraID, bool add) {
  if (add) {
    addStreams(cameraID);
    return;
  }
  deleteStream(cameraID);
  deleteStream(cameraID + kMainStreamSuffix);
}

void SyncAllGo2rtcStreams() {
  const bool webcamsByFFmpeg = store::configuredWebcamEngine() == store::kWebcamEngineFFmpeg;
  const std::vector<std::string> ids = store::Read([&](const store::Config& config) {
    std::vector<std::string> found;
    for (const auto& camera : config.Cameras) {
      if (camera.type == models::kCameraTypeRTSP || (webcamsByFFmpeg && camera.type == models::kCameraTypeWebcam)) {
        found.push_back(camera.id);
      }
    }
    return found;
  });
  app::Log().Info().Int("count", static_cast<int64_t>(ids.size())).Msg("[recording] Syncing go2rtc camera streams...");
  for (const auto& id : ids) QueueStreamSync(id, true);
}

}  // namespace capture
