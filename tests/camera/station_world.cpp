#include "station_world.h"

#include <algorithm>
#include <thread>

#include "base/context.h"
#include "camera/route_seams.h"
#include "capture/recorder.h"
#include "cloud/client.h"
#include "fakes/cloud.h"
#include "jobs/jobs.h"
#include "jobs/recording_events.h"
#include "orchestrator/seams.h"
#include "store/store.h"
#include "support/store_seed.h"
#include "webcam/runtime.h"
#include "ws/ws.h"

namespace cameratest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every sound the routes and the events may play.
const std::vector<std::string> kSounds = {"system_error", "start_chime", "end_bell"};

// For a mode named "record" with duration 120 this gives "record:120".
std::string modeText(const capture::CameraStartMode& mode) { return mode.name + ":" + std::to_string(mode.duration); }

}  // namespace

// ---- Capture stand-in ----

void CaptureStandIn::markOffline(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  offline_.insert(cameraID);
}

void CaptureStandIn::markCapturing(const std::string& cameraID, bool healthy) {
  std::lock_guard lock(mu_);
  capturing_[cameraID] = healthy;
}

void CaptureStandIn::failStarts(const std::string& cameraID, const std::string& error) {
  std::lock_guard lock(mu_);
  failing_[cameraID] = error;
}

models::CameraHealthStatus CaptureStandIn::health(const models::Camera& camera) {
  std::lock_guard lock(mu_);
  // The camera is logged before the offline check, so offline cameras appear in checked() too.
  checked_.push_back(camera.id);
  models::CameraHealthStatus status;
  // An offline camera returns with only the error set; the online fields below are never filled
  // for it.
  if (offline_.contains(camera.id)) {
    status.error = "Camera is offline or connection failed";
    return status;
  }
  status.isOnline = true;
  status.videoCodec = "h264";
  status.width = 1280;
  status.height = 720;
  status.source = "live";
  return status;
}

std::pair<bool, bool> CaptureStandIn::state(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  auto it = capturing_.find(cameraID);
  // The pair is {capturing, healthy}; a camera never started or marked reads as {false, false}.
  if (it == capturing_.end()) return {false, false};
  return {true, it->second};
}

base::Status CaptureStandIn::start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                   bool manual, const std::string& codec, int width, int height) {
  std::lock_guard lock(mu_);
  // The start is logged before the failure check, so failed starts still show in starts().
  Start start{camera.id, {}, codec, width, height, manual};
  for (const auto& mode : modes) start.modes.push_back(modeText(mode));
  starts_.push_back(std::move(start));
  if (auto it = failing_.find(camera.id); it != failing_.end()) return base::Fail(it->second);
  // try_emplace keeps an existing entry, so a camera marked capturing but unhealthy stays
  // unhealthy after a start.
  capturing_.try_emplace(camera.id, true);
  return base::Ok();
}

base::Status CaptureStandIn::stop(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  stops_.push_back(cameraID);
  // The stop is logged even when nothing was capturing; only the return value tells the two cases
  // apart.
  if (capturing_.erase(cameraID) == 0) return base::Fail("no active recording found for this camera");
  return base::Ok();
}

std::vector<CaptureStandIn::Start> CaptureStandIn::starts() {
  std::lock_guard lock(mu_);
  // A copy is returned under the lock, since seam lambdas may still be writing from other threads.
  return starts_;
}

std::vector<std::string> CaptureStandIn::stops() {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<std::string> CaptureStandIn::checked() {
  std::lock_guard lock(mu_);
  return checked_;
}

// ---- Staff gate ----

struct StationRoutesTest::StaffGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// ---- Fixture ----

StationRoutesTest::StationRoutesTest() {
  // Each ScopedEnv is kept in stationEnv_, so the variables hold for the fixture's whole life.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"KIVANDOR_LIBS_DIR", root_.path() / "tools"}, {"PATH", root_.path() / "stand-ins"}}) {
    fs::create_directories(folder);
    const std::string value = name == "PATH" ? folder.string() + ":/usr/bin:/bin" : folder.string();
    stationEnv_.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  }
  fs::create_directories(portsDir());
  stationEnv_.push_back(std::make_unique<testsupport::ScopedEnv>(
      "KIVANDOR_SERIAL_PORTS", (portsDir() / "scanner-1").string() + "," + (portsDir() / "scanner-2").string()));
  // The sound player goes into the tools folder that KIVANDOR_LIBS_DIR names and logs to
  // ffplay.log.
  sounds_ = std::make_unique<fakes::FakeSoundPlayer>(root_.path() / "tools", root_.path() / "ffplay.log", kSounds);
  jobs::LoadJobRegistries();

  camera::RouteSeams seams = camera::currentRouteSeams();
  seams.mainStreamHealth = [stand = capture_](const models::Camera& camera) { return stand->health(camera); };
  seams.captureState = [stand = capture_](const std::string& id) { return stand->state(id); };
  seams.stopCamera = [stand = capture_](const std::string& id) { return stand->stop(id); };
  seams.freeBytes = [free = freeBytes_](const std::string&) { return free->Get(); };
  seams.settleWait = 0ms;
  camera::SetRouteSeams(seams);

  video::RecordingSeams recording = video::currentRecordingSeams();
  // Recording shares the routes' state and stop lambdas, so both see the same capture map.
  recording.captureState = seams.captureState;
  recording.startCamera = [stand = capture_](const models::Camera& camera,
                                             const std::vector<capture::CameraStartMode>& modes, bool manual) {
    // Starts from the recording path carry an empty codec and a 0×0 size in the start log.
    return stand->start(camera, modes, manual, "", 0, 0);
  };
  recording.stopCamera = seams.stopCamera;
  recording.registrationDeadline = 1500ms;
  video::SetRecordingSeams(recording);

  orchestrator::Seams bringUp = orchestrator::DefaultSeams();
  bringUp.second = kScaledSecond;
  bringUp.startCamera = [stand = capture_](const models::Camera& camera,
                                             const std::vector<capture::CameraStartMode>& modes, bool manual,
                                             const std::string& codec, int width, int height, const std::string&,
                                             const std::string&) {
    return stand->start(camera, modes, manual, codec, width, height);
  };
  bringUp.stopCamera = [stand = capture_](const std::string& id) { return stand->stop(id); };
  // Bring-up treats every camera as not manual.
  bringUp.isCameraManual = [](const std::string&) { return false; };
  orchestrator::SetSeams(bringUp);

  jobs::EventSeams events = jobs::DefaultEventSeams();
  events.second = kScaledSecond;
  events.captureFacts = [stand = capture_](const std::string& id) {
    const auto [capturing, healthy] = stand->state(id);
    return jobs::CaptureFacts{capturing, healthy, "h264", "rtsp", 1280, 720};
  };
  events.extractClip = [cuts = cuts_](std::shared_ptr<models::ActiveEvent> event, base::Time end) {
    // Each cut records the event's proof id, the end time and the moment the cut was asked for.
    cuts->add({event->proofId, end, Clock::now()});
  };
  jobs::SetEventSeams(events);

  // The hub client's handshake: it waits for its ping to come back.
  ws::HandleFunc("test/ping", [](const std::shared_ptr<ws::Transport>& t, const ws::Message& m) -> base::Status {
    t->Write(ws::Message{"test/pong", m.value});
    return base::Ok();
  });
  // The ping handler must exist before the hub client is built, since the client waits for its
  // pong.
  ws::Init();
  hub_ = std::make_unique<testsupport::HubClient>(port());
}

StationRoutesTest::~StationRoutesTest() {
  hub_.reset();
  // Opening the gate after the hub is gone lets held cloud handlers reply at once instead of
  // waiting out 20 s.
  openStaffLookups();
  // Tasks of the test may still run: from here on they reach nothing of it.
  jobs::SetEventSeams(jobs::EventSeams{});
  orchestrator::SetSeams(orchestrator::Seams{});
  camera::SetRouteSeams(QuietRouteSeams());
  video::SetRecordingSeams(QuietRecordingSeams());
  webcam::clearWebviewRuntimes();
}

std::string StationRoutesTest::createStaff(const std::string& name) {
  auto client = cloud::NewDeviceClient(std::chrono::seconds(5));
  EXPECT_TRUE(client);
  // On failure the test is marked failed and an empty id is returned.
  if (!client) return "";
  auto created = client->CreatePackingStaff(base::Context::Background(), name);
  EXPECT_TRUE(created);
  return created ? created->data.id : "";
}

void StationRoutesTest::holdStaffLookups() {
  // Each call makes a fresh, closed gate; openStaffLookups opens only the latest one.
  gate_ = std::make_shared<StaffGate>();
  cloud().Route("GET", "/api/packing-staff/*", [gate = gate_](net::ResponseWriter& w, net::Request& r) {
    {
      std::unique_lock lock(gate->mu);
      // A reply is held at most 20 s and is then sent even if the gate stays closed.
      gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
    }
    // The reply echoes the last path segment as the staff id, so any id is confirmed.
    const auto segments = fakes::PathSegments(r);
    fakes::WriteJSON(w, 200,
                     {{"code", "SUCCESS"},
                      {"data", {{"id", segments.back()}, {"name", "Gated"}, {"createdAt", ""}, {"deletedAt", nullptr}}}});
  });
}

void StationRoutesTest::openStaffLookups() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu);
  gate_->open = true;
  gate_->cv.notify_all();
}

bool StationRoutesTest::scannerReaches(fakes::PtyScanner& scanner, std::chrono::milliseconds timeout) {
  // The counter is static, so probe codes never repeat within the process, even across tests.
  static std::atomic<int> sequence{0};
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::string code = "PROBE-" + std::to_string(++sequence);
    // A failed write to the pseudo-terminal ends the wait at once.
    if (!scanner.Type(code + "\r\n")) return false;
    // Each probe waits 50 ms for its own code, so codes typed before the port opened are simply
    // lost.
    if (messageWith("barcode/data", "code", code, 50ms).type == "barcode/data") return true;
  }
  return false;
}

void StationRoutesTest::put(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations) {
  testsupport::PutInStore(cameras, stations);
}

std::optional<models::Location> StationRoutesTest::stationNow(const std::string& id) {
  return store::Station(id);
}

void StationRoutesTest::changeSettings(const std::function<void(models::AppSettings&)>& change) {
  // The change runs inside the store's update callback, on the live settings.
  store::Update([&](store::Config& config) {
    change(config.Settings);
  });
}

}  // namespace cameratest
