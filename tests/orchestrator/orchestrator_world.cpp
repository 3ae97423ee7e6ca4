#include "orchestrator_world.h"

#include <algorithm>

#include "camera/organization.h"
#include "camera/route_table.h"
#include "jobs/jobs.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/seams.h"
#include "store/store.h"
#include "support/store_seed.h"

namespace orchestratortest {

namespace fs = std::filesystem;

namespace {

// Initialising this namespace-scope pointer runs the call at static initialisation, so gtest owns
// the environment before any test starts; the pointer itself is never read.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);

// Every sound the orchestrator and the events may play.
const std::vector<std::string> kSounds = {
    "system_error", "system_success", "ok",       "video_type_packing", "video_type_unboxing", "video_type_other",
    "noti_order_rerecord", "noti_order_packed", "start_chime", "end_bell", "item_error", "item_done"};

// Renders a mode as name:duration, adding ":force" only when force is set. For example, record
// with 90 and force gives "record:90:force", and qr with 90 without force gives "qr:90". Tests
// compare Start::modes against such strings.
std::string modeText(const capture::CameraStartMode& mode) {
  return mode.name + ":" + std::to_string(mode.duration) + (mode.force ? ":force" : "");
}

}  // namespace

void CameraStandIn::markNotCapturing(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  notCapturing_.insert(cameraID);
}

void CameraStandIn::markCapturing(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  notCapturing_.erase(cameraID);
}

void CameraStandIn::markManual(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  manual_.insert(cameraID);
}

void CameraStandIn::failStarts(const std::string& cameraID, const std::string& error) {
  std::lock_guard lock(mu_);
  failing_[cameraID] = error;
}

jobs::CaptureFacts CameraStandIn::facts(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  // A camera marked not capturing gets value-initialised facts. Every other camera gets the same
  // fixed set {true, true, "h264", "rtsp", 1280, 720}.
  if (notCapturing_.contains(cameraID)) return {};
  return {true, true, "h264", "rtsp", 1280, 720};
}

base::Status CameraStandIn::start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                                  const std::string& codec, int width, int height, const std::string& audioID,
                                  const std::string& audioType) {
  std::lock_guard lock(mu_);
  // The call is logged before the failure check, so a start refused through failStarts still shows
  // in starts().
  Start start{camera.id, {}, codec, width, height, audioID, audioType};
  for (const auto& mode : modes) start.modes.push_back(modeText(mode));
  starts_.push_back(std::move(start));
  // failing_ is never emptied, not even by clear(), so once a camera is set to fail, every later
  // start of it fails too.
  if (auto it = failing_.find(camera.id); it != failing_.end()) return base::Fail(it->second);
  return base::Ok();
}

base::Status CameraStandIn::stop(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  stops_.push_back(cameraID);
  return base::Ok();
}

bool CameraStandIn::manual(const std::string& cameraID) {
  std::lock_guard lock(mu_);
  return manual_.contains(cameraID);
}

// Returns a copy taken under the lock, so a test can read it while orchestrator tasks keep
// appending.
std::vector<CameraStandIn::Start> CameraStandIn::starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<std::string> CameraStandIn::stops() {
  std::lock_guard lock(mu_);
  return stops_;
}

// Only the call logs are emptied. Marks from markNotCapturing, markManual and failStarts survive,
// so a test that sets a mark must undo it itself.
void CameraStandIn::clear() {
  std::lock_guard lock(mu_);
  starts_.clear();
  stops_.clear();
}

World::World() {
  // The cloud world is created first because its folder is the root of every path below.
  cloudWorld_ = std::make_unique<fakes::CloudWorld>();
  const fs::path dir = cloudWorld_->dir();
  // Each variable is held by a ScopedEnv in env_, so it lasts as long as World does. Each folder
  // is created before its variable is set.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"HOME", dir / "home"},
           {"LOCALAPPDATA", dir / "local"},
           {"XDG_CACHE_HOME", dir / "cache"},
           {"KIVANDOR_LIBS_DIR", dir / "tools"}}) {
    fs::create_directories(folder);
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, folder.string()));
  }
  // Two serial-port paths joined by a comma; neither file is created here.
  env_.push_back(
      std::make_unique<testsupport::ScopedEnv>("KIVANDOR_SERIAL_PORTS", (dir / "ports" / "scanner-1").string() + "," + (dir / "ports" / "scanner-gone").string()));
  env_.push_back(std::make_unique<testsupport::ScopedEnv>("KIVANDOR_TRACKING_LINK_PREFIXES",
                                                          "https://track.carrier-a.test/, https://b.test/t?id="));
  sounds_ = std::make_unique<fakes::FakeSoundPlayer>(dir / "tools", dir / "ffplay.log", kSounds);
  hub_ = std::make_unique<testsupport::HubServer>();

  // These start only after the environment is set, so they see the temporary folders rather than
  // the machine's own.
  store::loadConfig();
  camera::installAccountHooks();
  camera::registerHandlers();
  jobs::initJobManager();

  // Starting from the defaults keeps every event seam the world does not replace. Only the length
  // of a second, capture facts and clip extraction are overridden.
  jobs::EventSeams events = jobs::DefaultEventSeams();
  events.second = kSecond;
  events.captureFacts = [cameras = cameras_](const std::string& id) { return cameras->facts(id); };
  events.extractClip = [cuts = cuts_](std::shared_ptr<models::ActiveEvent> event, base::Time end) {
    // A cut records the proof id, the requested end, and the moment the cut was asked for; tests
    // time cuts against the scan using that last value.
    cuts->add({event->proofId, end, Clock::now()});
  };
  jobs::SetEventSeams(events);

  orchestrator::Seams seams = orchestrator::DefaultSeams();
  seams.second = kSecond;
  seams.registrationDeadline = kRegistrationDeadline;
  seams.orderCallDeadline = kOrderCallDeadline;
  // The unnamed bool is ignored; every other argument is passed straight to CameraStandIn::start.
  seams.startCamera = [cameras = cameras_](const models::Camera& camera,
                                           const std::vector<capture::CameraStartMode>& modes, bool,
                                           const std::string& codec, int width, int height,
                                           const std::string& audioID, const std::string& audioType) {
    return cameras->start(camera, modes, codec, width, height, audioID, audioType);
  };
  seams.stopCamera = [cameras = cameras_](const std::string& id) { return cameras->stop(id); };
  seams.isCameraManual = [cameras = cameras_](const std::string& id) { return cameras->manual(id); };
  seams.listMicrophones = [] { return std::vector<std::string>(std::begin(kMicrophones), std::end(kMicrophones)); };
  orchestrator::SetSeams(seams);
  orchestrator::Init();
}

World::~World() {
  // Tasks of the last test may still run: they report to nothing from here on.
  jobs::SetEventSeams(jobs::EventSeams{});
  orchestrator::SetSeams(orchestrator::Seams{});
}

World& world() { return testsupport::ProgramWorld<World>::get(); }

models::Camera makeCamera(const std::string& id) {
  models::Camera camera;
  camera.id = id;
  camera.name = "Camera " + id;
  camera.type = "rtsp";
  camera.mainstream = "rtsp://127.0.0.1:8554/" + id;
  camera.createdAt = base::Now();
  camera.updatedAt = camera.createdAt;
  return camera;
}

models::Location makeStation(const std::string& id, std::vector<std::string> cameraIds, bool active) {
  models::Location station;
  station.id = id;
  station.name = "Station " + id;
  station.isActive = active;
  station.cameraIds = std::move(cameraIds);
  station.videoType = "packing";
  station.createdAt = base::Now();
  return station;
}

void OrchestratorTest::SetUp() {
  // An empty change rewrites the settings to the fixed baseline in changeSettings, undoing
  // whatever the previous test changed.
  changeSettings([](models::AppSettings&) {});
  w.sounds().Clear();
  w.cameras().clear();
  w.cloud().ClearRequests();
  // Each test gets its own hub client, so it reads only broadcasts made while it is connected.
  hub_ = std::make_unique<testsupport::HubClient>(w.hubPort());
}

void OrchestratorTest::TearDown() {
  hub_.reset();
}

void OrchestratorTest::add(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations) {
  testsupport::PutInStore(cameras, stations);
}

// Every test starts from the same settings.
void OrchestratorTest::changeSettings(const std::function<void(models::AppSettings&)>& change) {
  // Settings are rebuilt from a default AppSettings on every call, so changes never pile up. A
  // call that sets postRecord to 50, followed by a call with an empty change, leaves postRecord at
  // its default-constructed value.
  store::Update([&](store::Config& config) {
    models::AppSettings settings;
    settings.organizationId = 42;
    settings.saveMode = "cloud";
    settings.maxEventDuration = 30;
    settings.maxCameraUptime = 120;
    settings.getOrderInfo = false;
    change(settings);
    config.Settings = settings;
  });
}

std::optional<models::Location> OrchestratorTest::stationNow(const std::string& id) {
  return store::Station(id);
}

std::optional<models::Camera> OrchestratorTest::cameraNow(const std::string& id) { return store::GetCameraByID(id); }

ws::Message OrchestratorTest::messageWith(const std::string& type, const std::string& key, const std::string& value,
                                          std::chrono::milliseconds timeout) {
  auto matches = [&](const ws::Message& message) {
    // A value that is not a JSON object never matches. A missing key reads as "", so asking for ""
    // also matches messages without that key.
    return message.type == type && message.value.is_object() && message.value.value(key, "") == value;
  };
  // Broadcasts come from tasks of their own, in any order: messages passed
  // over are kept for later calls.
  for (auto it = passedOver_.begin(); it != passedOver_.end(); ++it) {
    if (!matches(*it)) continue;
    ws::Message found = std::move(*it);
    passedOver_.erase(it);
    return found;
  }
  // The wait left is recomputed each round. For example, with a 5 s timeout and 2 s already spent
  // skipping messages, the next wait is 3 s. Once the deadline has passed, every wait is 1 ms, and
  // the loop ends at the first "<nothing>" message or match.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ws::Message message = hub_->Next(left.count() > 0 ? left : 1ms);
    if (message.type == "<nothing>" || matches(message)) return message;
    // Messages that do not match are kept in arrival order, so a later call can still find them.
    passedOver_.push_back(std::move(message));
  }
}

}  // namespace orchestratortest
