/*
 * Checks the row-level db API on a database that RowsTest::SetUp opens fresh for each test. It
 * covers camera and station round trips through the Save and GetAll calls, how empty lists and
 * broken JSON columns are stored and read, and order by creation instant. It also covers
 * reordering, deletes and detaches, typed settings, and id issuing under concurrent threads. Whole
 * records are compared as encoded JSON so every field is checked at once, while the fixture's raw
 * connection reads or plants column text directly.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/time_text.h"
#include "db_fixture.h"
#include "models/app_settings.h"

namespace {

using dbtest::DBTest;
using dbtest::UTC;

// Every migration runs here; the fixture's TearDown closes the module after each test.
class RowsTest : public DBTest {
 protected:
  void SetUp() override {
    auto opened = db::InitAt(dataFolder());
    ASSERT_TRUE(opened) << opened.error().message();
  }
};

// Fields get non-default values so a column that is not written or read back shows as a
// difference; updatedAt is 5 seconds after created.
models::Camera sampleCamera(const std::string& id, base::Time created) {
  models::Camera c;
  c.id = id;
  c.name = "Camera " + id;
  c.type = "rtsp";
  c.mainstream = "rtsp://10.0.0.2/main";
  c.substream = "rtsp://10.0.0.2/sub";
  c.audio = true;
  c.rois = {models::ROI{"r1", "zone", "rect", {{0.1, 0.2}, {0.9, 0.8}}}};
  c.createdAt = created;
  c.updatedAt = created + std::chrono::seconds(5);
  c.gopSeconds = 2.5;
  c.qrWidth = 640;
  c.scanMode = "barcode";
  c.capabilities = {models::CameraCapability{"mjpeg", 1280, 720, 5, 30, 30, true}};
  c.selectedCapability = c.capabilities[0];
  c.targetFps = 15;
  c.mac = "aa-bb-cc-dd-ee-ff";
  c.serialNumber = "SN1";
  c.customInputArgs = "-rtsp_transport tcp";
  c.customOutputArgs = "-g 30";
  return c;
}

// sortOrder defaults to 0, so stations saved without it tie on order and are then ranked by
// creation time.
models::Location sampleLocation(const std::string& id, base::Time created, int sortOrder = 0) {
  models::Location l;
  l.id = id;
  l.name = "Station " + id;
  l.isActive = true;
  l.cameraIds = {"cam_1", "cam_2"};
  l.primaryCameraId = "cam_1";
  l.barcodeDeviceId = "/dev/ttyUSB0";
  l.startSound = "start";
  l.endSound = "end";
  l.audioDevice = "Speakers";
  l.audioSourceId = "audio=Mic";
  l.employee = "Lan";
  l.videoType = "packing";
  l.qrcodeCameraId = "cam_2";
  l.qrcodeRoiId = "r1";
  l.isHidden = true;
  l.feAutoStart = true;
  l.fePipX = 0.25;
  l.fePipY = 0.5;
  l.fePipWidth = 0.3;
  l.sortOrder = sortOrder;
  l.createdAt = created;
  return l;
}

std::vector<std::string> ids(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// The URLs and use flags set here are not expected back, since the expected copy goes through
// ClearReplyOnlyFields; the quarter second checks that fractions of a second survive.
TEST_F(RowsTest, CameraKeepsEveryStoredFieldAndNoReplyOnlyField) {
  models::Camera camera = sampleCamera("cam_1", UTC(2025, 3, 1, 3, 20, 30, 250'000'000));
  camera.thumbnailUrl = "/thumb";
  camera.webrtcUrl = "/live";
  camera.webrtcMainUrl = "/live-main";
  camera.inUse = true;
  camera.usedInLocations = {"loc_1"};
  ASSERT_TRUE(db::SaveCamera(camera));

  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras) << cameras.error().message();
  ASSERT_EQ(cameras->size(), 1u);
  models::Camera expected = camera;
  models::ClearReplyOnlyFields(expected);
  EXPECT_EQ(api::EncodeJSON((*cameras)[0]), api::EncodeJSON(expected));
  EXPECT_EQ(db::ParseTimeText(text("SELECT created_at FROM cameras")), camera.createdAt);
  EXPECT_EQ(text("SELECT audio FROM cameras"), "1");
  EXPECT_EQ(text("SELECT fps FROM cameras"), "10") << "never written";
}

// Empty lists and a missing capability are all stored as null, yet they read back differently.
// Capabilities and station cameraIds return as empty lists encoding as [], rois stays null, and
// the missing selectedCapability is left out of the encoded camera.
TEST_F(RowsTest, MissingListsAndModeStoreNullAndReadBackAsTheRecordsSay) {
  models::Camera camera = sampleCamera("cam_1", UTC(2025, 3, 1));
  camera.selectedCapability.reset();
  camera.capabilities = {};
  camera.rois = {};
  ASSERT_TRUE(db::SaveCamera(camera));
  EXPECT_EQ(text("SELECT selected_capability FROM cameras"), "null");
  EXPECT_EQ(text("SELECT capabilities FROM cameras"), "null");
  EXPECT_EQ(text("SELECT rois FROM cameras"), "null");

  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras);
  EXPECT_FALSE((*cameras)[0].selectedCapability.has_value());
  EXPECT_EQ(api::EncodeJSON((*cameras)[0].capabilities), "[]") << "never a missing list";
  EXPECT_EQ(api::EncodeJSON((*cameras)[0].rois), "null");
  EXPECT_EQ(api::EncodeJSON((*cameras)[0]).find("selectedCapability"), std::string::npos);

  models::Location station = sampleLocation("loc_1", UTC(2025, 3, 1));
  station.cameraIds = {};
  ASSERT_TRUE(db::SaveLocation(station));
  EXPECT_EQ(text("SELECT camera_ids FROM locations"), "null");
  auto stations = db::GetAllLocations();
  ASSERT_TRUE(stations);
  EXPECT_EQ(api::EncodeJSON((*stations)[0].cameraIds), "[]") << "a station without cameras has an empty list";
}

// Only the two corrupted columns are emptied, and each is named in its own log entry rather than
// failing the read.
TEST_F(RowsTest, UndecodableJSONColumnIsLoggedAndLeftEmpty) {
  ASSERT_TRUE(db::SaveCamera(sampleCamera("cam_1", UTC(2025, 3, 1))));
  raw().exec("UPDATE cameras SET rois = '[{broken', capabilities = '{\"not\":\"a list\"}'");

  testing::internal::CaptureStderr();
  auto cameras = db::GetAllCameras();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cameras) << cameras.error().message();
  EXPECT_TRUE((*cameras)[0].rois.empty());
  EXPECT_TRUE((*cameras)[0].capabilities.empty());
  EXPECT_TRUE((*cameras)[0].selectedCapability.has_value()) << "the other JSON columns still load";
  EXPECT_NE(log.find("[db] dropped a JSON column that does not decode"), std::string::npos) << log;
  EXPECT_NE(log.find("column=rois"), std::string::npos) << log;
  EXPECT_NE(log.find("column=capabilities"), std::string::npos) << log;
}

// Saving an existing id updates the row: name, rois and update time come from the new record,
// while the creation time stays that of the first save. The station part checks the same,
// comparing the whole record after restoring createdAt.
TEST_F(RowsTest, UpsertsKeepIdAndCreationTime) {
  base::Time first = UTC(2025, 1, 1, 8);
  ASSERT_TRUE(db::SaveCamera(sampleCamera("cam_1", first)));
  models::Camera changed = sampleCamera("cam_1", UTC(2025, 6, 1));
  changed.name = "Renamed";
  changed.rois.clear();
  ASSERT_TRUE(db::SaveCamera(changed));

  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras);
  ASSERT_EQ(cameras->size(), 1u);
  EXPECT_EQ((*cameras)[0].createdAt, first);
  EXPECT_EQ((*cameras)[0].updatedAt, changed.updatedAt);
  EXPECT_EQ((*cameras)[0].name, "Renamed");
  EXPECT_TRUE((*cameras)[0].rois.empty());

  ASSERT_TRUE(db::SaveLocation(sampleLocation("loc_1", first)));
  models::Location station = sampleLocation("loc_1", UTC(2025, 6, 1), 7);
  station.cameraIds = {"cam_9"};
  station.isActive = false;
  ASSERT_TRUE(db::SaveLocation(station));
  auto locations = db::GetAllLocations();
  ASSERT_TRUE(locations);
  ASSERT_EQ(locations->size(), 1u);
  station.createdAt = first;
  EXPECT_EQ(api::EncodeJSON((*locations)[0]), api::EncodeJSON(station));
}

// Trace: cam_a is 09:00 UTC, cam_b is 15:00 at +07:00 = 08:00 UTC, and cam_c is 08:30 UTC, so
// newest first gives a, c, b.
TEST_F(RowsTest, CreationOrderComparesInstantsNotTexts) {
  // Written in three forms; the text order (a, b, c) is not the time order.
  raw().exec(
      "INSERT INTO cameras (id, name, type, created_at, updated_at) VALUES "
      "('cam_a', 'A', 'rtsp', '2025-03-01 09:00:00', '2025-03-01 09:00:00'), "
      "('cam_b', 'B', 'rtsp', '2025-03-01 15:00:00 +0700 +07', '2025-03-01 15:00:00 +0700 +07'), "
      "('cam_c', 'C', 'rtsp', '2025-03-01T08:30:00Z', '2025-03-01T08:30:00Z')");
  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras) << cameras.error().message();
  EXPECT_EQ(ids(*cameras), (std::vector<std::string>{"cam_a", "cam_c", "cam_b"}));

  ASSERT_TRUE(db::SaveLocation(sampleLocation("old", UTC(2025, 3, 1, 1), 0)));
  ASSERT_TRUE(db::SaveLocation(sampleLocation("new", UTC(2025, 3, 1, 9), 0)));
  ASSERT_TRUE(db::SaveLocation(sampleLocation("first", UTC(2020, 1, 1), -1)));
  // Stations sort by sort_order first, so 'first' with -1 leads. The three at 0 follow newest
  // first: new at 09:00, mid at 05:00 (plain UTC text), old at 01:00.
  raw().exec("INSERT INTO locations (id, name, sort_order, created_at) VALUES ('mid', 'M', 0, '2025-03-01 05:00:00')");
  auto locations = db::GetAllLocations();
  ASSERT_TRUE(locations) << locations.error().message();
  EXPECT_EQ(ids(*locations), (std::vector<std::string>{"first", "new", "mid", "old"}));
}

// A creation time that does not parse fails the whole list rather than dropping the row, and the
// error quotes the stored text.
TEST_F(RowsTest, UnreadableCreationTimeFailsTheListAndIsLogged) {
  raw().exec("INSERT INTO cameras (id, name, type, created_at) VALUES ('cam_x', 'X', 'rtsp', 'last tuesday')");
  testing::internal::CaptureStderr();
  auto cameras = db::GetAllCameras();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cameras);
  EXPECT_NE(cameras.error().message().find("\"last tuesday\""), std::string::npos) << cameras.error().message();
  EXPECT_NE(log.find("[db] GetAllCameras failed"), std::string::npos) << log;
}

// Each listed id gets its index as sort_order (c=0, a=1, b=2). An unknown id fails the call and
// undoes every assignment made before it, so the first result stays.
TEST_F(RowsTest, ReorderIsAllOrNothing) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db::SaveLocation(sampleLocation(id, UTC(2025, 3, 1), 9)));
  ASSERT_TRUE(db::ReorderLocations({"c", "a", "b"}));
  EXPECT_EQ(column("SELECT id || '=' || sort_order FROM locations ORDER BY id"),
            (std::vector<std::string>{"a=1", "b=2", "c=0"}));

  auto failed = db::ReorderLocations({"b", "x", "a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "location \"x\" not found");
  EXPECT_EQ(column("SELECT id || '=' || sort_order FROM locations ORDER BY id"),
            (std::vector<std::string>{"a=1", "b=2", "c=0"}));
}

// Deleting an unknown id, alone or among others, still succeeds. DeleteCameraAndDetachLocations
// removes the camera and writes the camera links and active flag of each passed station, but not
// its name. It also deletes the stations listed in its third argument.
TEST_F(RowsTest, DeletingStationsAndCameras) {
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(db::SaveLocation(sampleLocation(id, UTC(2025, 3, 1))));
  ASSERT_TRUE(db::SaveCamera(sampleCamera("cam_1", UTC(2025, 3, 1))));
  ASSERT_TRUE(db::SaveCamera(sampleCamera("cam_2", UTC(2025, 3, 1))));

  EXPECT_TRUE(db::DeleteLocation("missing"));
  ASSERT_TRUE(db::DeleteLocation("d"));
  ASSERT_TRUE(db::DeleteLocations({"c", "missing"}));

  models::Location detached = sampleLocation("a", UTC(2025, 3, 1));
  detached.cameraIds = {"cam_2"};
  detached.primaryCameraId = "cam_2";
  detached.qrcodeCameraId = "";
  detached.isActive = false;
  detached.name = "not written by a detach";
  ASSERT_TRUE(db::DeleteCameraAndDetachLocations("cam_1", {detached}, {"b"}));

  auto locations = db::GetAllLocations();
  ASSERT_TRUE(locations);
  ASSERT_EQ(ids(*locations), std::vector<std::string>{"a"});
  const models::Location& a = (*locations)[0];
  EXPECT_EQ(a.cameraIds, std::vector<std::string>{"cam_2"});
  EXPECT_EQ(a.primaryCameraId, "cam_2");
  EXPECT_EQ(a.qrcodeCameraId, "");
  EXPECT_FALSE(a.isActive);
  EXPECT_EQ(a.name, "Station a");
  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras);
  EXPECT_EQ(ids(*cameras), std::vector<std::string>{"cam_2"});
}

TEST_F(RowsTest, SettingsStoreTextAsIsAndOtherValuesAsJSON) {
  ASSERT_TRUE(db::SetSetting("recorder_storage_path", "D:\\Videos <1>"));
  ASSERT_TRUE(db::SetSetting("organization_id", int64_t{5}));
  models::AppSettings settings;
  settings.language = "en";
  settings.defaultQRROI = "a<b";
  ASSERT_TRUE(db::SetSetting(models::kAppSettingsKey, settings));

  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'recorder_storage_path'"), "D:\\Videos <1>");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'organization_id'"), "5");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'app_settings'"), api::EncodeJSON(settings));
  EXPECT_NE(text("SELECT value FROM app_settings WHERE key = 'app_settings'").find("a\\u003cb"), std::string::npos);

  std::string path;
  ASSERT_TRUE(db::GetSetting("recorder_storage_path", path));
  EXPECT_EQ(path, "D:\\Videos <1>");
  int64_t organization = 0;
  ASSERT_TRUE(db::GetSetting("organization_id", organization));
  EXPECT_EQ(organization, 5);
  models::AppSettings loaded;
  ASSERT_TRUE(db::GetSetting(models::kAppSettingsKey, loaded));
  EXPECT_EQ(api::EncodeJSON(loaded), api::EncodeJSON(settings));

  ASSERT_TRUE(db::SetSetting("recorder_storage_path", std::string("E:\\")));
  ASSERT_TRUE(db::GetSetting("recorder_storage_path", path));
  EXPECT_EQ(path, "E:\\");

  // A value that cannot be encoded fails and leaves the stored one in place.
  models::AppSettings broken = settings;
  // NaN has no JSON form, so encoding fails and the earlier stored value is left as it was.
  broken.verticalSplitter = std::nan("");
  auto unencodable = db::SetSetting(models::kAppSettingsKey, broken);
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'app_settings'"), api::EncodeJSON(settings));

  std::string missing = "unchanged";
  // A missing key reports kErrNoRows and leaves the output variable untouched.
  auto notSet = db::GetSetting("kivandor_device_id", missing);
  ASSERT_FALSE(notSet);
  EXPECT_TRUE(notSet.error().Is(db::kErrNoRows));
  EXPECT_EQ(missing, "unchanged");

  ASSERT_TRUE(db::SetSetting("auth_user", "legacy"));
  ASSERT_TRUE(db::DeleteSetting("auth_user"));
  // Deleting a key that is already gone also succeeds.
  ASSERT_TRUE(db::DeleteSetting("auth_user"));
  EXPECT_FALSE(db::GetSettingText("auth_user"));
}

// Decoding fills what it can and still reports the type error. The text "30" leaves
// maxEventDuration at 0, the other keys load, retired is ignored, and deleteFileAfterUpload keeps
// its default of true. Text that is not JSON at all changes nothing.
TEST_F(RowsTest, StoredSettingsLoadLeniently) {
  ASSERT_TRUE(db::SetSetting(models::kAppSettingsKey,
                             std::string(R"({"retired":true,"maxEventDuration":"30","language":"en",)"
                                         R"("getOrderInfo":false,"saveMode":"local"})")));
  models::AppSettings settings;
  auto status = db::GetSetting(models::kAppSettingsKey, settings);
  EXPECT_FALSE(status) << "the type error is reported";
  EXPECT_EQ(settings.maxEventDuration, 0);
  EXPECT_EQ(settings.language, "en");
  EXPECT_EQ(settings.saveMode, "local");
  EXPECT_FALSE(settings.getOrderInfo);
  EXPECT_TRUE(settings.deleteFileAfterUpload);

  ASSERT_TRUE(db::SetSetting(models::kAppSettingsKey, std::string("{not json")));
  models::AppSettings untouched;
  untouched.language = "vi";
  EXPECT_FALSE(db::GetSetting(models::kAppSettingsKey, untouched));
  EXPECT_EQ(untouched.language, "vi");
}

// Six threads each take 40 ids while reordering stations in opposite orders and saving cameras.
// The ids must be distinct, and the sequence and camera count must both reach 6 * 40 = 240, so no
// id was issued twice or lost.
TEST_F(RowsTest, ConcurrentTransactionsDoNotInterleave) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db::SaveLocation(sampleLocation(id, UTC(2025, 3, 1))));

  std::vector<std::vector<std::string>> issued(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = db::NextCameraID();
        if (!id) {
          ++failures[t];
          continue;
        }
        issued[t].push_back(*id);
        if (!db::ReorderLocations(t % 2 ? std::vector<std::string>{"a", "b", "c"}
                                        : std::vector<std::string>{"c", "b", "a"})) {
          ++failures[t];
        }
        if (!db::SaveCamera(sampleCamera(*id, base::Now()))) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    unique.insert(issued[t].begin(), issued[t].end());
  }
  EXPECT_EQ(unique.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(number("SELECT last_value FROM camera_id_sequence"), kThreads * kPerThread);
  EXPECT_EQ(number("SELECT COUNT(*) FROM cameras"), kThreads * kPerThread);
}

}  // namespace
