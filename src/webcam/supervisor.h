#pragma once

// The webcam worker supervisor: the one registered worker page of the
// process, whether it is available, the commands sent to it and their
// results. The page connects to the hub, registers with the per-process token,
// reports its cameras in heartbeats and answers commands.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/recorder.h"
#include "models/camera.h"

namespace ws {
class Transport;
}

namespace webcam {

inline constexpr int kWorkerProtocolVersion = 1;
inline constexpr const char* kWorkerCapability = "camera-control-v1";
inline constexpr int kWorkerHeartbeatMs = 5000;

inline constexpr const char* kWorkerNotAvailable = "webview2 webcam worker is not available";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// How long a caller waits at most; none: only the command's own time-out.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "webcam-worker/register"
struct WebcamWorkerRegistration {
  std::string workerId;
  std::string token;
  int protocolVersion = 0;
  std::vector<std::string> capabilities;

  static constexpr auto jsonFields() {
    using R = WebcamWorkerRegistration;
    return std::tuple{api::field("workerId", &R::workerId), api::field("token", &R::token),
                      api::field("protocolVersion", &R::protocolVersion),
                      api::field("capabilities", &R::capabilities)};
  }
};

// One camera as the page reports it.
struct WebcamWorkerCameraState {
  std::string cameraId;
  std::string trackState;  // "live" or "ended"
  int width = 0;
  int height = 0;
  double fps = 0;
  std::vector<std::string> modes;
  base::Time lastFrameAt;  // zero: never
  base::Time lastChunkAt;  // zero: never
  std::string error;

  static constexpr auto jsonFields() {
    using S = WebcamWorkerCameraState;
    return std::tuple{api::field("cameraId", &S::cameraId),       api::field("trackState", &S::trackState),
                      api::field("width", &S::width),             api::field("height", &S::height),
                      api::field("fps", &S::fps),                 api::field("modes", &S::modes),
                      api::field("lastFrameAt", &S::lastFrameAt), api::field("lastChunkAt", &S::lastChunkAt),
                      api::field("error", &S::error, api::kOmitEmpty)};
  }
};

// "webcam-worker/heartbeat"
struct WebcamWorkerHeartbeat {
  std::string workerId;
  std::vector<WebcamWorkerCameraState> cameras;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("workerId", &WebcamWorkerHeartbeat::workerId),
                      api::field("cameras", &WebcamWorkerHeartbeat::cameras)};
  }
};

// "webcam-worker/command"
struct WebcamWorkerCommand {
  std::string requestId;
  std::string action;  // "start", "stop" or "list-devices"
  std::optional<models::Camera> camera;
  std::string cameraId;
  std::vector<capture::CameraStartMode> modes;

  static constexpr auto jsonFields() {
    using C = WebcamWorkerCommand;
    return std::tuple{api::field("requestId", &C::requestId), api::field("action", &C::action),
                      api::field("camera", &C::camera, api::kOmitEmpty), api::field("cameraId", &C::cameraId),
                      api::field("modes", &C::modes, api::kOmitEmpty)};
  }
};

// "webcam-worker/result"
struct WebcamWorkerResult {
  std::string requestId;
  bool ok = false;
  std::string error;
  api::Json data;

  static constexpr auto jsonFields() {
    using R = WebcamWorkerResult;
    return std::tuple{api::field("requestId", &R::requestId), api::field("ok", &R::ok),
                      api::field("error", &R::error, api::kOmitEmpty), api::field("data", &R::data, api::kOmitEmpty)};
  }
};

// Makes the per-process token (once; later calls keep it).
void initWorkerToken();
// The token that admits the worker page: 64 lower-case hexadecimal digits.
std::string WorkerToken();

// A page is registered with protocol 1 and the capability
// "camera-control-v1", and its last heartbeat is at most staleAfter old.
bool WorkerAvailable();
// Blocks until WorkerAvailable holds (true), or the deadline passes or the
// service begins to stop (false).
bool WaitUntilAvailable(Deadline deadline);
// The camera's entry of the last heartbeat.
std::optional<WebcamWorkerCameraState> WorkerCameraState(const std::string& cameraID);
// The camera ids of the last heartbeat, in no fixed order.
std::vector<std::string> WorkerCameraIDs();
// Whether the connection is the registered page's.
bool IsWorkerTransport(const std::shared_ptr<ws::Transport>& transport);

// Writes one message to the registered page.
base::Status SendSignal(const std::string& type, const api::Json& value);
// Sends a command and waits for its result (10 seconds, 30 for
// "list-devices", or the caller's earlier deadline); the result's data.
base::Result<api::Json> SendCommandResult(Deadline deadline, std::string requestID, const std::string& action,
                                          const std::optional<models::Camera>& camera, const std::string& cameraID,
                                          const std::vector<capture::CameraStartMode>& modes);

// Forgets the registered page (only when transport is it, or always when
// transport is null) and fails its pending commands with the reason.
void disconnectWorker(const std::shared_ptr<ws::Transport>& transport, const std::string& reason);

// Runs fn with the connection when it closes; a connection gets one such
// callback per key however often it is asked (a client repeating a message
// must not pile up callbacks).
void onTransportClose(const std::shared_ptr<ws::Transport>& transport, const std::string& key,
                      std::function<void(const std::shared_ptr<ws::Transport>&)> fn);

// Registers "webcam-worker/register", "/heartbeat" and "/result" on the hub.
void registerWorkerHandlers();

}  // namespace webcam
