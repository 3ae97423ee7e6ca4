#include "dahua/address_recovery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture/hooks.h"
#include "dahua/dahua.h"
#include "dahua/discovery.h"
#include "db/db.h"
#include "fakes/dahua_camera.h"
#include "fakes/rtsp_source.h"
#include "store/store.h"
#include "support/store_seed.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using dahua::DahuaDevice;
using fakes::FakeDahuaCamera;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

models::Camera rtspCamera(const std::string& id, const std::string& host, const std::string& serial,
                          const std::string& mac) {
  models::Camera camera;
  camera.id = id;
  camera.name = id;
  camera.type = "rtsp";
  camera.mainstream = "rtsp://admin:p%40ss@" + host + ":554/cam/realmonitor?channel=1&subtype=0";
  camera.substream = "rtsp://admin:p%40ss@" + host + ":554/cam/realmonitor?channel=1&subtype=1";
  camera.serialNumber = serial;
  camera.mac = mac;
  return camera;
}

DahuaDevice found(const std::string& ip, const std::string& serial, const std::string& mac) {
  DahuaDevice device;
  device.IP = ip;
  device.SerialNumber = serial;
  device.MAC = mac;
  device.Service = serial.empty() ? "Dahua-T" : "Dahua-U";
  return device;
}

TEST(DahuaIdentity, SerialDecidesWhenBothHaveOneElseTheMac) {
  struct Case {
    const char* name;
    std::string cameraSerial, cameraMAC, deviceSerial, deviceMAC;
    bool same;
  };
  const std::vector<Case> cases = {
      {"serials differing in case only", "7k0abc", "00:00:00:00:00:01", " 7K0ABC ", "a0-bd-1d-99-99-99", true},
      {"other serial, same MAC", "7K0ABC", "a0-bd-1d-00-00-01", "7K0XYZ", "a0-bd-1d-00-00-01", false},
      {"no camera serial: MAC with colons against hyphens", "", "A0:BD:1D:00:00:01", "7K0XYZ", "a0-bd-1d-00-00-01",
       true},
      {"no device serial: MAC with dots", "7K0ABC", "a0bd.1d00.0001", "", "A0-BD-1D-00-00-01", true},
      {"no device serial: MAC written with blanks", "7K0ABC", "A0 BD 1D 00 00 01", "", "a0-bd-1d-00-00-01", true},
      {"no serials, different MACs", "", "a0-bd-1d-00-00-01", "", "a0-bd-1d-00-00-02", false},
      {"no serials, empty MACs", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    const auto camera = rtspCamera("cam_1", "192.168.1.10", c.cameraSerial, c.cameraMAC);
    EXPECT_EQ(dahua::sameDahuaIdentity(camera, found("192.168.1.20", c.deviceSerial, c.deviceMAC)), c.same) << c.name;
  }
}

TEST(DahuaCandidate, MovesBothStreamsToTheOneMatchingDeviceInTheSameSubnet) {
  const auto camera = rtspCamera("cam_1", "192.168.1.10", "7K0ABC", "");
  const auto moved = dahua::recoveredCameraCandidate(
      {found("192.168.1.30", "OTHER", ""), found("192.168.1.42", "7k0abc", "")}, camera);
  ASSERT_TRUE(moved.changed);
  // User, password, port, path and query stay.
  EXPECT_EQ(moved.camera.mainstream, "rtsp://admin:p%40ss@192.168.1.42:554/cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(moved.camera.substream, "rtsp://admin:p%40ss@192.168.1.42:554/cam/realmonitor?channel=1&subtype=1");
}

TEST(DahuaCandidate, NoChangeWithoutAClearMatchNearby) {
  struct Case {
    const char* name;
    models::Camera camera;
    std::vector<DahuaDevice> devices;
  };
  models::Camera webcam = rtspCamera("cam_1", "192.168.1.10", "7K0ABC", "");
  webcam.type = "webcam";
  models::Camera hostName = rtspCamera("cam_1", "camera.local", "7K0ABC", "");
  models::Camera otherScheme = rtspCamera("cam_1", "192.168.1.10", "7K0ABC", "");
  otherScheme.mainstream = "http://192.168.1.10/video";
  otherScheme.substream = "";
  const std::vector<Case> cases = {
      {"no identity", rtspCamera("cam_1", "192.168.1.10", " ", ""), {found("192.168.1.42", "", "")}},
      {"not an RTSP camera", webcam, {found("192.168.1.42", "7K0ABC", "")}},
      {"no matching device", rtspCamera("cam_1", "192.168.1.10", "7K0ABC", ""), {found("192.168.1.42", "X", "")}},
      {"two matches at different addresses",
       rtspCamera("cam_1", "192.168.1.10", "7K0ABC", ""),
       {found("192.168.1.42", "7K0ABC", ""), found("192.168.1.43", "7k0abc", "")}},
      {"match outside the previous /24",
       rtspCamera("cam_1", "192.168.1.10", "7K0ABC", ""),
       {found("192.168.2.42", "7K0ABC", "")}},
      {"previous host not an address", hostName, {found("192.168.1.42", "7K0ABC", "")}},
      {"streams already name the device",
       rtspCamera("cam_1", "192.168.1.42", "7K0ABC", ""),
       {found("192.168.1.42", "7K0ABC", "")}},
      {"streams of another scheme", otherScheme, {found("192.168.1.42", "7K0ABC", "")}},
  };
  for (const Case& c : cases) {
    const auto candidate = dahua::recoveredCameraCandidate(c.devices, c.camera);
    EXPECT_FALSE(candidate.changed) << c.name;
    EXPECT_EQ(candidate.camera.mainstream, c.camera.mainstream) << c.name;
  }
  // The same device listed twice at one address is no ambiguity.
  const auto twice = dahua::recoveredCameraCandidate(
      {found("192.168.1.42", "7K0ABC", ""), found("192.168.1.42", "", "a0-bd-1d-00-00-01")},
      rtspCamera("cam_1", "192.168.1.10", "7K0ABC", "a0-bd-1d-00-00-01"));
  EXPECT_TRUE(twice.changed);
}

// The store and its database, the health check at a candidate answered by
// the test, and camera stand-ins reachable through the scan.
class AddressRecoveryTest : public testing::Test {
 protected:
  AddressRecoveryTest() {
    EXPECT_TRUE(db::InitAt(temp_.path() / "data"));
    store::loadConfig();
    dahua::SetRecoverySeams({[this](const models::Camera& candidate, const std::string& role) {
      models::CameraHealthStatus health;
      std::lock_guard lock(mu_);
      checked_.push_back(role + " " + candidate.mainstream);
      health.isOnline = online_.contains(candidate.mainstream);
      if (editDuringCheck_) {
        store::Update([&](store::Config& config) {
          config.Cameras.front().mainstream = "rtsp://edited/";
        });
      }
      return health;
    }});
    dahua::SetDiscoveryTimings({.cacheLife = 0ms});
  }
  ~AddressRecoveryTest() override {
    dahua::SetRecoverySeams(dahua::DefaultRecoverySeams());
    dahua::SetDiscoveryTimings({});
    capture::AddressRecoveryHook = nullptr;
    db::Close();
  }

  void answerOnline(const std::string& mainstream) {
    std::lock_guard lock(mu_);
    online_.insert(mainstream);
  }
  std::vector<std::string> checked() {
    std::lock_guard lock(mu_);
    return checked_;
  }
  static models::Camera stored(const std::string& id) {
    return store::Camera(id).value_or(models::Camera{});
  }
  static models::Camera inDatabase(const std::string& id) {
    const auto cameras = db::GetAllCameras();
    for (const auto& c : cameras.value()) {
      if (c.id == id) return c;
    }
    return {};
  }
  // Scan targets: the stand-ins at 127.0.0.2 and 127.0.0.3.
  void scanCameras(const std::string& serial2, const std::string& serial3) {
    FakeDahuaCamera::Options a;
    a.serial = serial2;
    cameras_.push_back(std::make_unique<FakeDahuaCamera>(a));
    FakeDahuaCamera::Options b = cameras_[0]->Beside("127.0.0.3");
    b.serial = serial3;
    b.mac = "38:af:29:00:00:03";
    cameras_.push_back(std::make_unique<FakeDahuaCamera>(b));
    env_ = cameras_[0]->PointScanHere("127.0.0.2,127.0.0.3");
  }

  testsupport::TempDir temp_;
  std::mutex mu_;
  std::set<std::string> online_;
  std::vector<std::string> checked_;
  bool editDuringCheck_ = false;
  std::vector<std::unique_ptr<FakeDahuaCamera>> cameras_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AddressRecoveryTest, AnOnlineCandidateIsStoredInMemoryAndInTheDatabase) {
  const auto camera = rtspCamera("cam_1", "127.0.0.9", "7K0ABC", "");
  testsupport::PutInStore({camera}, {});
  const auto moved = dahua::recoveredCameraCandidate({found("127.0.0.2", "7K0ABC", "")}, camera).camera;
  answerOnline(moved.mainstream);

  const auto result = dahua::recoverCameraAddress({found("127.0.0.2", "7K0ABC", "")}, "sub", camera);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.health.isOnline);
  EXPECT_EQ(result.camera.mainstream, moved.mainstream);
  EXPECT_EQ(checked(), std::vector<std::string>{"sub " + moved.mainstream});
  for (const models::Camera& now : {stored("cam_1"), inDatabase("cam_1")}) {
    EXPECT_EQ(now.mainstream, moved.mainstream);
    EXPECT_EQ(now.substream, moved.substream);
    EXPECT_GT(now.updatedAt, camera.updatedAt);
  }
}

TEST_F(AddressRecoveryTest, NothingIsStoredWhenTheCandidateIsOfflineOrTheCameraChanged) {
  const auto camera = rtspCamera("cam_1", "127.0.0.9", "7K0ABC", "");
  testsupport::PutInStore({camera}, {});
  const std::vector<DahuaDevice> devices = {found("127.0.0.2", "7K0ABC", "")};

  auto result = dahua::recoverCameraAddress(devices, "main", camera);
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.health.isOnline);
  EXPECT_EQ(result.camera.mainstream, camera.mainstream);
  EXPECT_EQ(stored("cam_1").mainstream, camera.mainstream);

  // Edited by someone else between the health check and the store.
  answerOnline(dahua::recoveredCameraCandidate(devices, camera).camera.mainstream);
  editDuringCheck_ = true;
  result = dahua::recoverCameraAddress(devices, "main", camera);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.health.isOnline);
  EXPECT_EQ(stored("cam_1").mainstream, "rtsp://edited/");
  EXPECT_EQ(inDatabase("cam_1").mainstream, camera.mainstream);
}

TEST_F(AddressRecoveryTest, StoringComparesWithWhatWasReadAndUndoesAFailedSave) {
  const auto camera = rtspCamera("cam_1", "127.0.0.9", "7K0ABC", "");
  testsupport::PutInStore({camera}, {});
  auto moved = camera;
  moved.mainstream = "rtsp://127.0.0.2:554/main";
  moved.substream = "rtsp://127.0.0.2:554/sub";

  auto gone = camera;
  gone.id = "cam_404";
  EXPECT_FALSE(dahua::persistRecoveredCamera(gone, moved));

  SQLite::Database db((temp_.path() / "data" / "kivandor.db").string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  db.exec("CREATE TRIGGER fail_update BEFORE UPDATE ON cameras BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  db.exec("CREATE TRIGGER fail_insert BEFORE INSERT ON cameras BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_FALSE(dahua::persistRecoveredCamera(camera, moved));
  EXPECT_EQ(stored("cam_1").mainstream, camera.mainstream);
  EXPECT_EQ(stored("cam_1").updatedAt, camera.updatedAt);
  db.exec("DROP TRIGGER fail_update");
  db.exec("DROP TRIGGER fail_insert");

  EXPECT_TRUE(dahua::persistRecoveredCamera(camera, moved));
  EXPECT_EQ(inDatabase("cam_1").substream, moved.substream);
  // Asked again with the same new streams: already there.
  EXPECT_TRUE(dahua::persistRecoveredCamera(camera, moved));
}

TEST_F(AddressRecoveryTest, NoScanRunsWhenNoCameraHasADahuaIdentity) {
  scanCameras("7K0ABC", "9Z0XYZ");
  auto webcam = rtspCamera("cam_2", "127.0.0.9", "7K0ABC", "");
  webcam.type = "webcam";
  auto devices = dahua::startDahuaDiscovery({rtspCamera("cam_1", "127.0.0.9", "", ""), webcam}).get();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(cameras_[0]->searchesReceived(), 0);
}

TEST_F(AddressRecoveryTest, StartUpPassAndCaptureHookFindMovedCamerasThroughTheScan) {
  scanCameras("7K0ABC", "9Z0XYZ");
  // cam_1 moved to 127.0.0.2 (found by serial); cam_2 to 127.0.0.3 (by MAC);
  // cam_3's device is not on the network.
  const auto first = rtspCamera("cam_1", "127.0.0.9", "7k0abc", "");
  const auto second = rtspCamera("cam_2", "127.0.0.8", "", "38-AF-29-00-00-03");
  const auto third = rtspCamera("cam_3", "127.0.0.7", "1AAAAAA", "");
  testsupport::PutInStore({first, second, third}, {});
  const std::string firstMoved = "rtsp://admin:p%40ss@127.0.0.2:554/cam/realmonitor?channel=1&subtype=0";
  const std::string secondMoved = "rtsp://admin:p%40ss@127.0.0.3:554/cam/realmonitor?channel=1&subtype=0";
  answerOnline(firstMoved);
  answerOnline(secondMoved);

  // Init installs the hook at once and runs the pass two seconds later.
  dahua::Init();
  ASSERT_TRUE(capture::AddressRecoveryHook);
  EXPECT_TRUE(capture::AddressRecoveryHook(second));
  EXPECT_EQ(stored("cam_2").mainstream, secondMoved);

  ASSERT_TRUE(testsupport::Eventually(
      [] { return stored("cam_1").mainstream != rtspCamera("cam_1", "127.0.0.9", "", "").mainstream; }, 20s));
  EXPECT_EQ(stored("cam_1").mainstream, firstMoved);
  EXPECT_EQ(inDatabase("cam_1").mainstream, firstMoved);
  EXPECT_FALSE(capture::AddressRecoveryHook(third));
  EXPECT_EQ(stored("cam_3").mainstream, third.mainstream);
  dahua::Stop();
}

TEST(DahuaRecoveryWithARealStream, TheCandidateIsCheckedWithFFmpegBeforeItIsStored) {
  fakes::RtspSource source;
  ASSERT_TRUE(source.ok()) << source.error();
  testsupport::TempDir temp;
  ScopedEnv data("KIVANDOR_DATA_DIR", (temp.path() / "data").string());
  ASSERT_TRUE(db::InitAt(temp.path() / "data"));
  store::loadConfig();
  // The stream answers on 127.0.0.1 only; the camera is stored at its old
  // address in the same /24, and the device answers the scan from 127.0.0.1.
  FakeDahuaCamera::Options options;
  options.address = "127.0.0.1";
  FakeDahuaCamera device(options);
  const auto scan = device.PointScanHere("127.0.0.1");
  models::Camera camera;
  camera.id = "cam_1";
  camera.type = "rtsp";
  camera.serialNumber = "7K0ABCD1234";
  camera.mainstream = "rtsp://127.0.0.77:" + std::to_string(source.port()) + "/main";
  camera.substream = "rtsp://127.0.0.77:" + std::to_string(source.port()) + "/sub";
  testsupport::PutInStore({camera}, {});

  auto devices = dahua::startDahuaDiscovery({camera}).get();
  ASSERT_TRUE(devices.has_value());
  const auto result = dahua::recoverCameraAddress(*devices, "main", camera);
  EXPECT_TRUE(result.success) << result.health.error;
  EXPECT_EQ(result.health.videoCodec, "h264");
  EXPECT_EQ(result.camera.mainstream, source.url("/main"));
  EXPECT_EQ(result.camera.substream, source.url("/sub"));
  db::Close();
}

}  // namespace
