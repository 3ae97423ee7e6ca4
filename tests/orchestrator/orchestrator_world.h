#pragma once

// What the orchestrator tests run against, once per test program: a data
// folder with its database and the configuration store, the cloud stand-in
// with the device signed in (proof videos, packing staff, organisation
// members), a real hub on a free port, the ffplay stand-in hearing every
// sound, and stand-ins for the cameras' capture (which cameras capture,
// which starts and stops were asked for) and for the clip cut; the camera
// module's routes answer on the hub's port. Waits are scaled: a second of
// 20 ms, a registration deadline and an order-call deadline of 500 ms.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recorder.h"
#include "fakes/cloud_world.h"
#include "fakes/sound_player.h"
#include "jobs/recording_events.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/location.h"
#include "support/cut_log.h"
#include "support/hub_client.h"
#include "support/program_world.h"

namespace orchestratortest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kSecond = 20ms;
inline constexpr auto kRegistrationDeadline = 500ms;
inline constexpr auto kOrderCallDeadline = 500ms;
// The microphones the machine has, by device value or name.
inline const std::string kMicrophones[] = {"Microphone (USB Audio Device #2) 0x0001", "hw:1,0"};

// The capture stand-in: every camera captures healthily unless marked.
class CameraStandIn {
 public:
  struct Start {
    std::string cameraID;
    std::vector<std::string> modes;  // "record:120:force"
    std::string codec;
    int width = 0;
    int height = 0;
    std::string audioID;
    std::string audioType;
  };

  void markNotCapturing(const std::string& cameraID);
  void markCapturing(const std::string& cameraID);
  void markManual(const std::string& cameraID);
  void failStarts(const std::string& cameraID, const std::string& error);

  jobs::CaptureFacts facts(const std::string& cameraID);
  base::Status start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                     const std::string& codec, int width, int height, const std::string& audioID,
                     const std::string& audioType);
  base::Status stop(const std::string& cameraID);
  bool manual(const std::string& cameraID);

  std::vector<Start> starts();
  std::vector<std::string> stops();
  void clear();

 private:
  std::mutex mu_;
  std::set<std::string> notCapturing_;
  std::set<std::string> manual_;
  std::map<std::string, std::string> failing_;
  std::vector<Start> starts_;
  std::vector<std::string> stops_;
};

using testsupport::CutLog;

class World {
 public:
  World();
  ~World();

  fakes::FakeCloud& cloud() { return cloudWorld_->cloud(); }
  fakes::FakeSoundPlayer& sounds() { return *sounds_; }
  CameraStandIn& cameras() { return *cameras_; }
  CutLog& cuts() { return *cuts_; }
  int hubPort() const { return hub_->port(); }
  const std::filesystem::path& root() const { return cloudWorld_->dir(); }
  std::filesystem::path storage() const { return root() / "home" / "KIVANDOR_VIDEOS"; }
  std::filesystem::path portsDir() const { return root() / "ports"; }

 private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<fakes::CloudWorld> cloudWorld_;
  std::unique_ptr<fakes::FakeSoundPlayer> sounds_;
  std::unique_ptr<testsupport::HubServer> hub_;
  std::shared_ptr<CameraStandIn> cameras_ = std::make_shared<CameraStandIn>();
  std::shared_ptr<CutLog> cuts_ = std::make_shared<CutLog>();
};

World& world();

models::Camera makeCamera(const std::string& id);
models::Location makeStation(const std::string& id, std::vector<std::string> cameraIds, bool active = true);

// The fixture of every test: the world, the cameras and stations it adds to
// the store, the settings it starts from, and a hub client of its own.
class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds the records to the store (and the database), replacing those with
  // the same ids.
  void add(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations);
  void changeSettings(const std::function<void(models::AppSettings&)>& change);
  std::optional<models::Location> stationNow(const std::string& id);
  std::optional<models::Camera> cameraNow(const std::string& id);

  // The first message of the type whose value has the key with the value.
  ws::Message messageWith(const std::string& type, const std::string& key, const std::string& value,
                          std::chrono::milliseconds timeout = 5s);

  World& w = world();
  std::unique_ptr<testsupport::HubClient> hub_;
  std::deque<ws::Message> passedOver_;
};

}  // namespace orchestratortest
