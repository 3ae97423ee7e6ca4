/*
 * Tracks the single registered webcam worker connection in one process-wide Supervisor guarded by
 * a shared mutex. Hub handlers for register, heartbeat and result messages update it. Registration
 * checks the per-process token and protocol, replaces any previous connection and closes it.
 * Heartbeats refresh liveness and camera states and are forwarded to the runtime, and results
 * complete pending command slots. SendCommandResult registers a slot keyed by request id, writes
 * the command, and waits until a result arrives, the command times out or the caller's deadline
 * passes; disconnectWorker resets everything and fails every pending command.
 */
#include "webcam/supervisor.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "app/log.h"
#include "app/stopping.h"
#include "app/task.h"
#include "base/crypto.h"
#include "webcam/runtime.h"
#include "webcam/timings.h"
#include "ws/ws.h"

namespace webcam {

namespace {

// One command's result: filled at most once, without waiting.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WebcamWorkerResult> result;

  void offer(WebcamWorkerResult r) {
    std::lock_guard lock(mu);
    // The first result wins; a later one, such as a disconnect failure after a real answer, is
    // dropped.
    if (result) return;
    result = std::move(r);
    cv.notify_all();
  }
};

struct Supervisor {
  // Guards every field below. Never held while a hub message is written or a
  // connection is closed.
  std::shared_mutex mu;
  std::string token;
  // Null while no worker is registered.
  std::shared_ptr<ws::Transport> transport;
  std::string workerID;
  int protocolVersion = 0;
  std::set<std::string> capabilities;
  std::chrono::steady_clock::time_point lastHeartbeat{};  // epoch: none
  std::map<std::string, WebcamWorkerCameraState> cameras;
  // Request id to its waiting slot; a caller's Forget erases the entry, and disconnectWorker takes
  // all entries at once.
  std::map<std::string, std::shared_ptr<ResultSlot>> pending;
  // Bumped at every registration, heartbeat and disconnect.
  uint64_t generation = 0;
  std::condition_variable_any stateChanged;
};

Supervisor& supervisor() {
  // Never destroyed, so a close callback during exit still finds it.
  static Supervisor& s = *new Supervisor();
  return s;
}

// Under the lock.
bool freshLocked(const Supervisor& s) {
  // No connection, or no heartbeat since the last reset, is never fresh.
  if (!s.transport || s.lastHeartbeat == std::chrono::steady_clock::time_point{}) return false;
  return std::chrono::steady_clock::now() - s.lastHeartbeat <= GetTimings().staleAfter;
}

bool availableLocked(const Supervisor& s) {
  // Commands also need the matching protocol and capability; SendSignal needs freshness alone.
  return freshLocked(s) && s.protocolVersion == kWorkerProtocolVersion && s.capabilities.contains(kWorkerCapability);
}

void fireStateChangedLocked(Supervisor& s) {
  // Waiters compare generations, so a spurious wake without a change puts them back to sleep.
  ++s.generation;
  s.stateChanged.notify_all();
}

// A request id: a random UUID. Should the random source fail, a count still
// keeps the requests of this process apart.
std::string newRequestID() {
  static std::atomic<uint64_t> fallback{0};
  auto id = base::NewUUID();
  return id ? *id : fmt::format("request-{}", ++fallback);
}

std::string newWebcamWorkerToken() {
  // 32 random bytes give 64 hex digits, as does the 32-byte SHA-256 fallback.
  if (auto bytes = base::RandomBytes(32)) return base::HexEncode(*bytes);
  // The random source failed: the clock's reading is a weaker secret, still
  // unknown to other programs.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return base::HexEncode(base::Sha256(std::to_string(ticks)));
}

bool sameToken(const std::string& given, const std::string& token) {
  // An empty token never matches, so registration fails before initWorkerToken; lengths are
  // compared first, then CRYPTO_memcmp compares in time independent of where they differ.
  return !token.empty() && given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

base::Status handleRegister(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  WebcamWorkerRegistration registration;
  if (auto decoded = message.Unmarshal(registration); !decoded) return decoded;
  Supervisor& s = supervisor();
  std::shared_ptr<ws::Transport> previous;
  {
    std::unique_lock lock(s.mu);
    if (!sameToken(registration.token, s.token)) return base::Fail("invalid webcam worker token");
    if (registration.workerId.empty()) return base::Fail("missing webcam worker id");
    if (registration.protocolVersion != kWorkerProtocolVersion) {
      return base::Failf("unsupported webcam worker protocol {}", registration.protocolVersion);
    }
    // A new page replaces the old one; its cameras stay unknown until its first heartbeat.
    previous = s.transport;
    s.transport = transport;
    s.workerID = registration.workerId;
    s.protocolVersion = registration.protocolVersion;
    s.capabilities = std::set<std::string>(registration.capabilities.begin(), registration.capabilities.end());
    // Registering counts as a heartbeat, so the page is available at once.
    s.lastHeartbeat = std::chrono::steady_clock::now();
    s.cameras.clear();
    fireStateChangedLocked(s);
  }
  // Closed after the unlock; its close callback then finds another transport registered and
  // returns.
  if (previous && previous != transport) previous->Close();
  // The key keeps repeated registrations on one connection from adding more callbacks.
  onTransportClose(transport, "webcam-worker/close",
                   [](const std::shared_ptr<ws::Transport>& t) { disconnectWorker(t, "webcam worker disconnected"); });
  transport->Write(ws::Message{"webcam-worker/registered",
                               api::Json{{"protocolVersion", kWorkerProtocolVersion}, {"heartbeatMs", kWorkerHeartbeatMs}}});
  app::Log().Info().Str("workerID", registration.workerId).Strs("capabilities", registration.capabilities)
      .Msg("[webcam-worker] Registered");
  return base::Ok();
}

base::Status handleHeartbeat(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  WebcamWorkerHeartbeat heartbeat;
  if (auto decoded = message.Unmarshal(heartbeat); !decoded) return decoded;
  Supervisor& s = supervisor();
  std::unique_lock lock(s.mu);
  // Only the registered connection, under its registered worker id, is accepted.
  if (!transport || s.transport != transport || heartbeat.workerId != s.workerID) {
    return base::Fail("heartbeat from unregistered webcam worker");
  }
  s.lastHeartbeat = std::chrono::steady_clock::now();
  // Each heartbeat replaces the whole list, so a camera it omits is dropped.
  s.cameras.clear();
  for (const auto& camera : heartbeat.cameras) s.cameras.insert_or_assign(camera.cameraId, camera);
  fireStateChangedLocked(s);
  // Posted to a task so the runtime lock is never taken while the supervisor lock is held.
  app::Go([cameras = std::move(heartbeat.cameras)] { updateWebviewRuntimeHeartbeat(cameras); });
  return base::Ok();
}

base::Status handleResult(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  WebcamWorkerResult result;
  if (auto decoded = message.Unmarshal(result); !decoded) return decoded;
  if (result.requestId.empty()) return base::Fail("missing webcam worker request id");
  std::shared_ptr<ResultSlot> slot;
  {
    Supervisor& s = supervisor();
    std::shared_lock lock(s.mu);
    if (!transport || s.transport != transport) return base::Fail("result from unregistered webcam worker");
    auto it = s.pending.find(result.requestId);
    if (it != s.pending.end()) slot = it->second;
  }
  // No slot means the caller already gave up, or a disconnect failed the command.
  if (!slot) return base::Failf("unknown webcam worker request {}", result.requestId);
  slot->offer(std::move(result));
  return base::Ok();
}

void forgetPending(const std::string& requestID) {
  Supervisor& s = supervisor();
  std::unique_lock lock(s.mu);
  s.pending.erase(requestID);
}

}  // namespace

void initWorkerToken() {
  Supervisor& s = supervisor();
  std::unique_lock lock(s.mu);
  // Later calls keep the first token, so a registered page stays valid.
  if (s.token.empty()) s.token = newWebcamWorkerToken();
}

std::string WorkerToken() {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  return s.token;
}

bool WorkerAvailable() {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  return availableLocked(s);
}

bool WaitUntilAvailable(Deadline deadline) {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  while (true) {
    if (availableLocked(s)) return true;
    // The generation is recorded before sleeping, so any registration, heartbeat or disconnect
    // wakes the wait.
    const uint64_t seen = s.generation;
    auto changed = [&] { return s.generation != seen; };
    // A camera start waiting for the worker does not hold the exit up.
    const std::stop_token stopping = app::StoppingToken();
    if (deadline) {
      // With the stop token, the wait yields the predicate's value: false on deadline or stop,
      // which ends the wait with false.
      if (!s.stateChanged.wait_until(lock, stopping, *deadline, changed)) return false;
    } else if (!s.stateChanged.wait(lock, stopping, changed)) {
      return false;
    }
  }
}

std::optional<WebcamWorkerCameraState> WorkerCameraState(const std::string& cameraID) {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  auto it = s.cameras.find(cameraID);
  if (it == s.cameras.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WorkerCameraIDs() {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  std::vector<std::string> ids;
  for (const auto& [id, state] : s.cameras) ids.push_back(id);
  return ids;
}

bool IsWorkerTransport(const std::shared_ptr<ws::Transport>& transport) {
  Supervisor& s = supervisor();
  std::shared_lock lock(s.mu);
  return transport && s.transport == transport;
}

base::Status SendSignal(const std::string& type, const api::Json& value) {
  std::shared_ptr<ws::Transport> transport;
  {
    Supervisor& s = supervisor();
    std::shared_lock lock(s.mu);
    // A command-ready check is not needed here; a fresh connection suffices.
    if (!freshLocked(s)) return base::Fail(kWorkerNotAvailable);
    transport = s.transport;
  }
  transport->Write(ws::Message{type, value});
  return base::Ok();
}

base::Result<api::Json> SendCommandResult(Deadline deadline, std::string requestID, const std::string& action,
                                          const std::optional<models::Camera>& camera, const std::string& cameraID,
                                          const std::vector<capture::CameraStartMode>& modes) {
  // The caller may supply its own id; otherwise one is made.
  if (requestID.empty()) requestID = newRequestID();
  WebcamWorkerCommand command{requestID, action, camera, cameraID, modes};
  auto slot = std::make_shared<ResultSlot>();
  std::shared_ptr<ws::Transport> transport;
  {
    Supervisor& s = supervisor();
    std::unique_lock lock(s.mu);
    if (!availableLocked(s)) return base::Fail(kWorkerNotAvailable);
    // The slot exists before the command is written, so a quick result always finds it.
    s.pending[requestID] = slot;
    transport = s.transport;
  }
  // On every return path from here on, the pending entry is erased.
  struct Forget {
    std::string id;
    ~Forget() { forgetPending(id); }
  } forget{requestID};

  transport->Write(ws::Message{"webcam-worker/command", api::ToJSON(command)});

  const Timings timings = GetTimings();
  const auto timeout = action == "list-devices" ? timings.listDevicesTimeout : timings.commandTimeout;
  const auto timesOut = std::chrono::steady_clock::now() + timeout;
  // E.g. a deadline 3 seconds away against a 10-second command timeout: the caller's deadline wins
  // and kDeadlineExceeded is returned.
  const bool callerFirst = deadline && *deadline < timesOut;
  std::unique_lock lock(slot->mu);
  // Filled by handleResult or disconnectWorker; the predicate ignores spurious wakes.
  if (!slot->cv.wait_until(lock, callerFirst ? *deadline : timesOut, [&] { return slot->result.has_value(); })) {
    if (callerFirst) return base::Fail(kDeadlineExceeded);
    return base::Failf("webcam worker command {} timed out", action);
  }
  WebcamWorkerResult& result = *slot->result;
  // Success returns only the data; a failure without text gets a generic message.
  if (result.ok) return std::move(result.data);
  return base::Fail(result.error.empty() ? "webcam worker command failed" : result.error);
}

void disconnectWorker(const std::shared_ptr<ws::Transport>& transport, const std::string& reason) {
  std::map<std::string, std::shared_ptr<ResultSlot>> failed;
  {
    Supervisor& s = supervisor();
    std::unique_lock lock(s.mu);
    // A null transport disconnects whatever is registered; another connection's close is ignored.
    if (transport && s.transport != transport) return;
    s.transport.reset();
    s.workerID.clear();
    s.protocolVersion = 0;
    s.capabilities.clear();
    s.cameras.clear();
    s.lastHeartbeat = {};
    // Pending slots are moved out so they are failed without the lock; Forget's later erase finds
    // nothing.
    failed.swap(s.pending);
    fireStateChangedLocked(s);
  }
  for (auto& [id, slot] : failed) slot->offer(WebcamWorkerResult{id, false, reason, nullptr});
}

void onTransportClose(const std::shared_ptr<ws::Transport>& transport, const std::string& key,
                      std::function<void(const std::shared_ptr<ws::Transport>&)> fn) {
  bool first = false;
  // try_emplace reports true only the first time this key is stored on the connection.
  transport->WithContext([&](ws::Transport::Context& ctx) { first = ctx.try_emplace(key).second; });
  if (!first) return;
  // The callback holds only a weak reference, so it does not own the connection it is stored on.
  std::weak_ptr<ws::Transport> weak = transport;
  transport->OnClose([weak, fn = std::move(fn)] {
    if (auto t = weak.lock()) fn(t);
  });
}

void registerWorkerHandlers() {
  ws::HandleFunc("webcam-worker/register", handleRegister);
  ws::HandleFunc("webcam-worker/heartbeat", handleHeartbeat);
  ws::HandleFunc("webcam-worker/result", handleResult);
}

}  // namespace webcam
