#pragma once

// What the camera route tests run against: the real routes on a loopback
// server over a real SQLite file in a private data folder, the configuration
// store loaded from it, and the streaming-server stand-in recording the
// stream registrations.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "camera/route_seams.h"
#include "fakes/streaming_server.h"
#include "models/camera.h"
#include "models/location.h"
#include "net/server.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/store_seed.h"
#include "support/temp_dir.h"
#include "video/seams.h"

namespace cameratest {

struct Reply {
  int status = 0;
  api::Json json;  // null when the body is not JSON
  std::string body;

  const api::Json& data() const { return json["data"]; }
  std::string code() const { return json.value("code", ""); }
  std::string message() const { return json["message"].is_string() ? json["message"].get<std::string>() : ""; }
};

using testsupport::MakeCamera;
using testsupport::MakeStation;

// The product's route seams without their calls into the modules the camera
// tests do not start (station bring-up, recording events, webcam worker):
// tests that need one put in their own. Likewise the manual recording routes'
// seams without the order lookup.
camera::RouteSeams QuietRouteSeams();
video::RecordingSeams QuietRecordingSeams();

// Capture devices of these names (in node order) for the device listings: a
// device tree under folder without device nodes, so nothing can be opened and
// each device is listed by its primary node.
void useCaptureDevices(const std::filesystem::path& folder, const std::vector<std::string>& names);

class CameraRoutesTest : public ::testing::Test {
 protected:
  CameraRoutesTest();
  ~CameraRoutesTest() override;

  int port() const { return server_->Port(); }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::vector<std::string>& headers = {});
  Reply get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return call("GET", target, "", headers);
  }
  Reply post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }

  // Rows written straight to the database, then the store loaded from it the
  // way the start-up loads it.
  void seed(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations = {});
  store::Config snapshot();
  std::vector<models::Camera> storedCameras();  // from the database
  std::vector<models::Location> storedStations();

  // Makes every write of the table fail inside SQLite with the given text.
  void failWrites(const std::string& table, const std::string& message);

  std::filesystem::path dataFolder() const { return root_.path() / "data"; }
  std::filesystem::path logFolder() const { return root_.path() / "local" / "Kivandor" / "Logs"; }

  testsupport::TempDir root_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<fakes::FakeStreamingServer> streams_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace cameratest
