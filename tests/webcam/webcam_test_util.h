#pragma once

// Shared pieces of the webcam tests: the service's hub and webcam routes on a
// loopback port in this process, WebSocket clients that play the worker page
// or a viewer, and cameras in the store.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "models/camera.h"
#include "models/location.h"
#include "net/server.h"
#include "net/websocket.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "webcam/timings.h"

namespace webcamtest {

using namespace std::chrono_literals;

// The hub ("/ws") and the webcam routes and handlers on 127.0.0.1 with a free
// port, a temporary home for the data folder and the capture history, and
// short protocol timings. One per test (each test runs in its own process).
class Service {
 public:
  explicit Service(webcam::Timings timings = FastTimings());
  ~Service();

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& home() const { return home_.path(); }

  testsupport::HttpResponse Get(const std::string& target) const;
  testsupport::HttpResponse Post(const std::string& target, const std::string& body,
                                 const std::string& contentType = "application/octet-stream") const;

  static webcam::Timings FastTimings();

 private:
  testsupport::TempDir home_;
  std::unique_ptr<testsupport::ScopedEnv> appdata_;
  std::unique_ptr<testsupport::ScopedEnv> dataDir_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

struct Message {
  std::string type;
  api::Json value;
};

// A hub client: reads in the background so that tests wait with deadlines.
class Client {
 public:
  explicit Client(int port);
  ~Client();

  bool connected() const { return socket_ != nullptr; }
  void Send(const std::string& type, const api::Json& value);
  // The next message of the type (others are skipped), or none in time.
  std::optional<Message> Next(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // Whether a message of the type arrives within the time (consumes it).
  bool Receives(const std::string& type, std::chrono::milliseconds timeout = 300ms) {
    return Next(type, timeout).has_value();
  }
  void Close();

 private:
  void readAll();

  std::unique_ptr<net::WebSocket> socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  bool ended_ = false;
  std::thread reader_;
};

// A client that plays the worker page: registers with the token and answers
// nothing until told.
class FakePage : public Client {
 public:
  explicit FakePage(int port, std::string workerID = "page-1") : Client(port), workerID_(std::move(workerID)) {}

  // Registers and waits for "webcam-worker/registered".
  bool Register(int protocolVersion = 1, std::vector<std::string> capabilities = {"camera-control-v1"});
  void Heartbeat(const api::Json& cameras = api::Json::array());
  // A heartbeat entry of a live camera with a fresh frame.
  static api::Json LiveCamera(const std::string& cameraID);
  void Result(const std::string& requestID, bool ok, const std::string& error = "", api::Json data = nullptr);
  // Answers the next command (which must have the action) and returns it.
  std::optional<api::Json> AnswerCommand(const std::string& action, bool ok, const std::string& error = "");

  const std::string& workerID() const { return workerID_; }

 private:
  std::string workerID_;
};

models::Camera Webcam(const std::string& id, const std::string& mainstream = "video=Test Cam");
void SetCameras(std::vector<models::Camera> cameras);
void SetLocations(std::vector<models::Location> locations);

using testsupport::Eventually;

}  // namespace webcamtest
