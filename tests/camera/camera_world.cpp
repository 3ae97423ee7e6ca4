#include "camera_world.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>

#include "camera/route_table.h"
#include "camera/routes.h"
#include "capture/hooks.h"
#include "capture/recorder_settings.h"
#include "db/db.h"
#include "i18n/i18n.h"
#include "net/router.h"
#include "video/hooks.h"
#include "video/video.h"
#include "webcam/devices.h"
#include "webcam/runtime.h"

namespace cameratest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts from the product defaults, so any seam not named here keeps its usual behaviour; only
// these five calls are emptied.
camera::RouteSeams QuietRouteSeams() {
  camera::RouteSeams seams = camera::DefaultRouteSeams();
  seams.refreshStationCameras = nullptr;
  seams.refreshEventTimers = nullptr;
  seams.ensureWebcamWorker = nullptr;
  seams.deactivateStation = nullptr;
  seams.probeWebcamModes = nullptr;
  return seams;
}

// Only the order lookup is emptied; every other recording seam stays the default.
video::RecordingSeams QuietRecordingSeams() {
  video::RecordingSeams seams = video::DefaultRecordingSeams();
  seams.lookUpOrder = nullptr;
  return seams;
}

// Nodes get even numbers in name order: for names {"A", "B"} the folders are video0 and video2,
// each holding the name with a line feed and an index of 0. No dev folder is made here.
void useCaptureDevices(const fs::path& folder, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path node = folder / "sys/class/video4linux" / ("video" + std::to_string(2 * i));
    fs::create_directories(node);
    testsupport::WriteFile(node / "name", names[i] + "\n");
    testsupport::WriteFile(node / "index", "0\n");
  }
  webcam::SetDeviceRoots({(folder / "sys").string(), (folder / "dev").string()});
}

CameraRoutesTest::CameraRoutesTest() {
  // Each folder is created before its variable points at it, so code that expects the folder to
  // exist finds it.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"HOME", root_.path() / "home"},
           {"KIVANDOR_DATA_DIR", dataFolder()},
           {"LOCALAPPDATA", root_.path() / "local"},
           {"APPDATA", root_.path() / "roaming"},
           {"XDG_CACHE_HOME", root_.path() / "cache"},
           {"XDG_CONFIG_HOME", root_.path() / "config"}}) {
    fs::create_directories(folder);
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, folder.string()));
  }
  // Set to an empty value rather than left to whatever the outer environment holds.
  env_.push_back(std::make_unique<testsupport::ScopedEnv>("KIVANDOR_WEBCAM_ENGINE", ""));

  streams_ = std::make_unique<fakes::FakeStreamingServer>(0);
  capture::RecorderDeps deps = capture::DefaultRecorderDeps();
  deps.streamingServerURL = streams_->url();
  capture::SetRecorderDeps(std::move(deps));
  camera::SetKeyFrameMeasureDelay(50ms);

  // Seams and hooks are all in place before any route is registered or served.
  camera::SetRouteSeams(QuietRouteSeams());
  video::SetRecordingSeams(QuietRecordingSeams());
  // What webcam's Init gives capture: the worker's cameras in mode lists.
  capture::WebviewModesHook = webcam::getWebviewModeStatuses;
  // What camera's Init gives the video routes: its translated refusals.
  video::TranslatedErrorHook = [](net::ResponseWriter& w, const net::Request& r, std::string_view code,
                                  const i18n::Params& params) { camera::ResponseJSONError(w, r, code, params); };

  // EXPECT rather than ASSERT: gtest's fatal assertions cannot be used in a constructor, so a
  // failure is recorded and setup carries on.
  EXPECT_TRUE(db::InitAt(dataFolder()));
  store::loadConfig();
  camera::registerHandlers();
  // The manual recording routes the camera screens call are video's.
  video::Init();

  // Binds loopback with port 0. Every request goes through the process-wide default router, where
  // registerHandlers and video::Init put their routes. port() asks the server for the port it
  // bound.
  server_ = std::make_unique<net::Server>(
      "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
  EXPECT_TRUE(server_->Listen());
  // Serve blocks, so it runs on its own thread. The raw pointer stays valid because server_
  // outlives the join in the destructor.
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

CameraRoutesTest::~CameraRoutesTest() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  // The server is shut down and its thread joined before anything else is torn down, so no handler
  // can still be running when the hooks, seams and database go away.
  serving_.join();
  capture::WebviewModesHook = nullptr;
  video::TranslatedErrorHook = nullptr;
  camera::SetRouteSeams(camera::DefaultRouteSeams());
  video::SetRecordingSeams(video::DefaultRecordingSeams());
  i18n::SetDefaultLanguage("vi");
  db::Close();
}

// Sends one request with a 60-second limit. Status and raw body are always kept; json is filled
// only when the body parses and keeps its default otherwise.
Reply CameraRoutesTest::call(const std::string& method, const std::string& target, const std::string& body,
                             const std::vector<std::string>& headers) {
  testsupport::HttpResponse response = testsupport::Request(port(), method, target, headers, body, 60s);
  Reply reply;
  reply.status = response.status;
  reply.body = response.body;
  if (auto parsed = api::ParseJSON(response.body)) reply.json = std::move(*parsed);
  return reply;
}

// Cameras are saved before stations, then the store is reloaded from the rows. A station passed
// with isActive true comes out of that load inactive, so the loop matches it by id and sets it
// active in both the store and its database row. Seeded stations that are missing from the store
// are passed over.
void CameraRoutesTest::seed(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations) {
  for (const auto& camera : cameras) ASSERT_TRUE(db::SaveCamera(camera));
  for (const auto& station : stations) ASSERT_TRUE(db::SaveLocation(station));
  store::loadConfig();
  // The start-up sets every station inactive; tests that need active ones
  // mark them so in the store, as an activation would.
  store::Update([&](store::Config& config) {
    for (auto& station : config.Locations) {
      for (const auto& seeded : stations) {
        if (seeded.id == station.id && seeded.isActive) {
          station.isActive = true;
          ASSERT_TRUE(db::SaveLocation(station));
        }
      }
    }
  });
}

// The lambda returns the configuration by value, so the caller gets a copy that later store
// changes leave alone.
store::Config CameraRoutesTest::snapshot() {
  return store::Read([&](const store::Config& config) {
    return config;
  });
}

// On a failed read a failure is recorded and an empty list returned, so the test keeps going.
std::vector<models::Camera> CameraRoutesTest::storedCameras() {
  auto cameras = db::GetAllCameras();
  EXPECT_TRUE(cameras);
  return cameras ? *cameras : std::vector<models::Camera>{};
}

// Same as storedCameras, for the stations.
std::vector<models::Location> CameraRoutesTest::storedStations() {
  auto stations = db::GetAllLocations();
  EXPECT_TRUE(stations);
  return stations ? *stations : std::vector<models::Location>{};
}

// Opens the file on a second connection and adds three BEFORE triggers, one for each of INSERT,
// UPDATE and DELETE. For table "cameras" they are named fail_INSERT_cameras, fail_UPDATE_cameras
// and fail_DELETE_cameras. The busy timeout lets this connection wait up to 5 s for the product's
// own connection instead of failing at once.
void CameraRoutesTest::failWrites(const std::string& table, const std::string& message) {
  SQLite::Database db((dataFolder() / "kivandor.db").string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  for (const char* operation : {"INSERT", "UPDATE", "DELETE"}) {
    db.exec("CREATE TRIGGER fail_" + std::string(operation) + "_" + table + " BEFORE " + operation + " ON " + table +
            " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
  }
}

}  // namespace cameratest
