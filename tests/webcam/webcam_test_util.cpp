/*
 * Shared test harness. Service points APPDATA and the data folder at a temporary home, installs
 * the timings, registers the hub and webcam handlers once per process, and serves the default
 * router on a loopback port from its own thread. Client dials the hub's /ws WebSocket, and a
 * reader thread queues every parsed message under a mutex, so Next can wait with a deadline and
 * pick out one type while leaving the others queued. FakePage sends the worker protocol over that
 * client, and the store helpers replace the configured cameras and locations.
 */
#include "webcam_test_util.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "net/router.h"
#include "store/store.h"
#include "webcam/runtime.h"
#include "webcam/supervisor.h"
#include "webcam/webcam.h"
#include "ws/ws.h"

namespace webcamtest {

namespace {

// The routes and hub handlers go on the process-wide tables once.
void registerOnce() {
  // The static local's initializer runs once per process, so building several Services never
  // repeats ws::Init or webcam::Init.
  static bool done = [] {
    ws::Init();
    webcam::Init();
    return true;
  }();
  (void)done;
}

}  // namespace

// Tests derive their waits from these fields, for example failureDelay * 3 or
// cameraHeartbeatTimeout + 100 ms.
webcam::Timings Service::FastTimings() {
  webcam::Timings t;
  t.staleAfter = 1500ms;
  t.commandTimeout = 600ms;
  t.listDevicesTimeout = 1800ms;
  t.startWait = 800ms;
  t.restartDelay = 200ms;
  t.killAfterStop = 3s;
  t.modeMinute = 200ms;
  t.frameFreshness = 400ms;
  t.cameraHeartbeatTimeout = 600ms;
  t.failureDelay = 300ms;
  t.qrDebounce = 1000ms;
  return t;
}

Service::Service(webcam::Timings timings) {
  // The environment and timings are set before the handlers are registered and the server starts.
  appdata_ = std::make_unique<testsupport::ScopedEnv>("APPDATA", home_.path().string());
  dataDir_ = std::make_unique<testsupport::ScopedEnv>("KIVANDOR_DATA_DIR", (home_.path() / "data").string());
  webcam::SetTimings(timings);
  registerOnce();
  // Port 0 lets the system pick a free port. Port() is read only after Listen, so it holds the
  // port actually bound.
  server_ = std::make_unique<net::Server>(
      "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
  auto listening = server_->Listen();
  EXPECT_TRUE(listening) << listening.error().message();
  port_ = server_->Port();
  // Serve blocks on this thread until Shutdown in the destructor.
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

Service::~Service() {
  // Disconnects any worker and clears the runtime records before the server stops, then shuts down
  // with a 2 s deadline and joins the serving thread.
  webcam::disconnectWorker(nullptr, "test ended");
  webcam::clearWebviewRuntimes();
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
  if (serving_.joinable()) serving_.join();
}

testsupport::HttpResponse Service::Get(const std::string& target) const {
  return testsupport::Request(port_, "GET", target);
}

testsupport::HttpResponse Service::Post(const std::string& target, const std::string& body,
                                        const std::string& contentType) const {
  return testsupport::Request(port_, "POST", target, {"Content-Type: " + contentType}, body);
}

Client::Client(int port) {
  auto socket = net::DialWebSocket("127.0.0.1", std::to_string(port), "/ws");
  // A failed dial counts as a test failure and leaves socket_ null, so connected() is false and no
  // reader thread starts.
  EXPECT_TRUE(socket) << (socket ? "" : socket.error().message());
  if (!socket) return;
  socket_ = std::move(*socket);
  reader_ = std::thread([this] { readAll(); });
}

Client::~Client() { Close(); }

// Closing the socket makes the reader's Read fail, which ends readAll, and join waits for that. A
// second call, as from the destructor after an explicit Close, finds the thread no longer
// joinable.
void Client::Close() {
  if (socket_) socket_->Close();
  if (reader_.joinable()) reader_.join();
}

void Client::Send(const std::string& type, const api::Json& value) {
  // An ASSERT in a void function returns only from Send.
  ASSERT_TRUE(socket_);
  // Every hub message is an envelope with type and value.
  const std::string text = api::EncodeJSON(api::Json{{"type", type}, {"value", value}});
  ASSERT_TRUE(socket_->Write(net::WebSocket::Kind::Text, text, 5s));
}

// Removes and returns the oldest queued message of the type; messages of other types stay queued
// for later calls.
std::optional<Message> Client::Next(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (it->type != type) continue;
      Message found = std::move(*it);
      messages_.erase(it);
      return found;
    }
    // Waiting stops once the reader has ended or the deadline has passed; any other wake-up loops
    // back to scan again.
    if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look at what came with the wake-up.
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->type != type) continue;
        Message found = std::move(*it);
        messages_.erase(it);
        return found;
      }
      return std::nullopt;
    }
  }
}

void Client::readAll() {
  while (true) {
    // Read runs without the lock, so Next can scan the queue while the reader blocks.
    auto frame = socket_->Read();
    std::lock_guard lock(mu_);
    if (!frame) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    auto parsed = api::ParseJSON(frame->data);
    // Frames that are not JSON objects are dropped, and a missing value becomes null.
    if (parsed && parsed->is_object()) {
      messages_.push_back(Message{parsed->value("type", ""), parsed->contains("value") ? (*parsed)["value"] : nullptr});
    }
    cv_.notify_all();
  }
}

// Sends the worker token and reports success only if "registered" arrives within Next's default 5
// s.
bool FakePage::Register(int protocolVersion, std::vector<std::string> capabilities) {
  Send("webcam-worker/register", api::Json{{"workerId", workerID_},
                                           {"token", webcam::WorkerToken()},
                                           {"protocolVersion", protocolVersion},
                                           {"capabilities", capabilities}});
  return Next("webcam-worker/registered").has_value();
}

void FakePage::Heartbeat(const api::Json& cameras) {
  Send("webcam-worker/heartbeat", api::Json{{"workerId", workerID_}, {"cameras", cameras}});
}

// lastFrameAt is the current time, so the entry carries a fresh frame when the heartbeat is
// handled.
api::Json FakePage::LiveCamera(const std::string& cameraID) {
  return api::Json{{"cameraId", cameraID},  {"trackState", "live"}, {"width", 640},
                   {"height", 480},         {"fps", 30},            {"modes", api::Json::array({"record"})},
                   {"lastFrameAt", base::FormatRFC3339Nano(base::Now())}, {"lastChunkAt", nullptr}, {"error", ""}};
}

void FakePage::Result(const std::string& requestID, bool ok, const std::string& error, api::Json data) {
  // error and data are added only when given, so a plain success carries just requestId and ok.
  api::Json value{{"requestId", requestID}, {"ok", ok}};
  if (!error.empty()) value["error"] = error;
  if (!data.is_null()) value["data"] = std::move(data);
  Send("webcam-worker/result", value);
}

// Returns nullopt if no command arrives within 5 s. A command with a different action is still
// answered, after the mismatch is recorded as a failure.
std::optional<api::Json> FakePage::AnswerCommand(const std::string& action, bool ok, const std::string& error) {
  auto command = Next("webcam-worker/command");
  if (!command) return std::nullopt;
  EXPECT_EQ(command->value.value("action", ""), action);
  Result(command->value.value("requestId", ""), ok, error);
  return command->value;
}

models::Camera Webcam(const std::string& id, const std::string& mainstream) {
  models::Camera camera;
  camera.id = id;
  camera.name = "Webcam " + id;
  camera.type = std::string(models::kCameraTypeWebcam);
  camera.mainstream = mainstream;
  camera.scanMode = "qr";
  return camera;
}

void SetCameras(std::vector<models::Camera> cameras) {
  // Replaces the whole camera list in the store.
  store::Update([&](store::Config& config) {
    config.Cameras = std::move(cameras);
  });
}

void SetLocations(std::vector<models::Location> locations) {
  store::Update([&](store::Config& config) {
    config.Locations = std::move(locations);
  });
}

}  // namespace webcamtest
