#pragma once

// What the station and recording route tests run against, beyond the camera
// routes' world: the cloud stand-in with this device signed in (packing
// staff, proof videos), a hub client, the ffplay stand-in hearing every
// sound, scanner pseudo-terminals, and stand-ins for the cameras' checks and
// captures, the free space and the clip cut. Waits are scaled: a second of
// the events and of the orphan check lasts 10 ms.

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "camera_world.h"
#include "capture/recorder.h"
#include "fakes/cloud_world.h"
#include "fakes/pty_scanner.h"
#include "fakes/sound_player.h"
#include "models/camera_health.h"
#include "support/cut_log.h"
#include "support/hub_client.h"

namespace cameratest {

inline constexpr auto kScaledSecond = std::chrono::milliseconds(10);

// The cameras as the routes see them: checks answer online in H.264 unless
// marked, starts and stops are logged, and a camera captures once started.
class CaptureStandIn {
 public:
  struct Start {
    std::string cameraID;
    std::vector<std::string> modes;  // "record:120"
    std::string codec;
    int width = 0;
    int height = 0;
    bool manual = false;
  };

  void markOffline(const std::string& cameraID);
  void markCapturing(const std::string& cameraID, bool healthy = true);
  void failStarts(const std::string& cameraID, const std::string& error);

  models::CameraHealthStatus health(const models::Camera& camera);
  std::pair<bool, bool> state(const std::string& cameraID);
  base::Status start(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes, bool manual,
                     const std::string& codec, int width, int height);
  base::Status stop(const std::string& cameraID);

  std::vector<Start> starts();
  std::vector<std::string> stops();
  std::vector<std::string> checked();  // cameras whose health was asked, in order

 private:
  std::mutex mu_;
  std::set<std::string> offline_;
  std::map<std::string, bool> capturing_;  // camera -> healthy
  std::map<std::string, std::string> failing_;
  std::vector<Start> starts_;
  std::vector<std::string> stops_;
  std::vector<std::string> checked_;
};

using testsupport::CutLog;

// The cloud comes first: its set-up signs the device in within data folders
// of its own, before the camera world points the process at the test's.
struct CloudFirst {
  fakes::CloudWorld cloudWorld;
};

class StationRoutesTest : public CloudFirst, public CameraRoutesTest {
 protected:
  StationRoutesTest();
  ~StationRoutesTest() override;

  fakes::FakeCloud& cloud() { return cloudWorld.cloud(); }
  // A packing staff member created on the cloud; its id.
  std::string createStaff(const std::string& name);
  // Replies of the cloud's staff look-up wait until the gate opens (they
  // then confirm every id as "Gated").
  void holdStaffLookups();
  void openStaffLookups();

  // The first hub message of the type whose value has the key with the value
  // (HubClient::NextWith).
  ws::Message messageWith(const std::string& type, const std::string& key, const std::string& value,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return hub_->NextWith(type, key, value, timeout);
  }
  // Whether codes typed into the scanner reach the hub within the time (a
  // port opens in the background, so codes are typed until one arrives).
  bool scannerReaches(fakes::PtyScanner& scanner, std::chrono::milliseconds timeout);

  // Adds records to the store and the database as they are (a station
  // without cameras, an active one), replacing those with the same ids.
  void put(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations);
  std::optional<models::Location> stationNow(const std::string& id);
  void changeSettings(const std::function<void(models::AppSettings&)>& change);

  // Scanner pseudo-terminals link here: "scanner-1" and "scanner-2" are
  // listed in KIVANDOR_SERIAL_PORTS.
  std::filesystem::path portsDir() const { return root_.path() / "ports"; }

  std::shared_ptr<CaptureStandIn> capture_ = std::make_shared<CaptureStandIn>();
  std::shared_ptr<CutLog> cuts_ = std::make_shared<CutLog>();
  // The storage disk's free bytes the activation is told; none as when the
  // disk cannot be asked.
  std::shared_ptr<base::Guarded<std::optional<uint64_t>>> freeBytes_ =
      std::make_shared<base::Guarded<std::optional<uint64_t>>>();
  std::unique_ptr<fakes::FakeSoundPlayer> sounds_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> stationEnv_;
  std::unique_ptr<testsupport::HubClient> hub_;

 private:
  struct StaffGate;
  std::shared_ptr<StaffGate> gate_;
};

}  // namespace cameratest
