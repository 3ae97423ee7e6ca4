/*
 * Tests the in-memory configuration store against a real database. Each test opens a fresh
 * database in a temporary directory in SetUp and closes it in TearDown. It loads cameras, stations
 * and app settings with loadConfig, checks how they are repaired and written back, and checks how
 * the webcam engine is chosen from the stored setting and an environment override. Reads go
 * through store functions that return copies. Writes go through Update or UpdateAndSave, which the
 * last test drives from several threads at once.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/json.h"
#include "db/db.h"
#include "db/settings.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "store/webcam_engine.h"
#include "support/store_seed.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

models::Camera MakeCamera(const std::string& id) { return testsupport::MakeCamera(id, "rtsp://10.0.0.2/main"); }
using testsupport::MakeStation;

class Store : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::InitAt(dir_.path())); }
  void TearDown() override { db::Close(); }

  void storeSettings(const std::string& json) { ASSERT_TRUE(db::SetSettingText(models::kAppSettingsKey, json)); }
  models::AppSettings storedSettings() {
    models::AppSettings settings;
    EXPECT_TRUE(db::GetSetting(models::kAppSettingsKey, settings));
    return settings;
  }
  // Copies the whole config out of store::Read, so assertions run on the copy and not inside the
  // store's read callback.
  store::Config snapshot() {
    return store::Read([](const store::Config& config) { return config; });
  }

  TempDir dir_;
  // Each test starts with the engine override set empty, so the stored setting decides unless a
  // test sets the override itself.
  ScopedEnv noEngineOverride_{"KIVANDOR_WEBCAM_ENGINE", ""};
};

// loc_active refers to an existing camera and is kept but made inactive, while loc_empty, with no
// cameras, is dropped. maxEventDuration -5 becomes 30, maxCameraUptime -5 is kept, preRecord
// "oops" becomes 0, saveQRDebugImage is forced false, and "FFMPEG " is trimmed and lowercased.
// Fields absent from the record take the defaults checked below.
TEST_F(Store, LoadRepairsStationsAndSettingsAndSavesThemBack) {
  ASSERT_TRUE(db::SaveCamera(MakeCamera("cam_1")));
  ASSERT_TRUE(db::SaveLocation(MakeStation("loc_active", {"cam_1"}, true)));
  ASSERT_TRUE(db::SaveLocation(MakeStation("loc_empty", {})));
  storeSettings(R"({"maxEventDuration":-5,"maxCameraUptime":-5,"saveQRDebugImage":true,)"
                R"("webcamEngine":"FFMPEG ","language":"en","unknownKey":1,"preRecord":"oops"})");

  store::loadConfig();
  const store::Config c = snapshot();

  ASSERT_EQ(c.Cameras.size(), 1u);
  ASSERT_EQ(c.Locations.size(), 1u);
  EXPECT_EQ(c.Locations[0].id, "loc_active");
  EXPECT_FALSE(c.Locations[0].isActive);
  EXPECT_EQ(c.Settings.maxEventDuration, 30);
  EXPECT_EQ(c.Settings.maxCameraUptime, -5);
  EXPECT_EQ(c.Settings.preRecord, 0);
  EXPECT_FALSE(c.Settings.saveQRDebugImage);
  EXPECT_EQ(c.Settings.webcamEngine, "ffmpeg");
  EXPECT_EQ(store::configuredWebcamEngine(), "ffmpeg");
  EXPECT_EQ(c.Settings.saveMode, "cloud");
  EXPECT_EQ(c.Settings.defaultQRROI, "0.1,0.1,0.8,0.8");
  EXPECT_EQ(c.Settings.itemMatchFields, (std::vector<std::string>{"sku", "barcode", "serial"}));
  EXPECT_TRUE(c.Settings.getOrderInfo);
  EXPECT_EQ(i18n::GetDefaultLanguage(), "en");

  // The database agrees: the empty station is gone, the active one was saved
  // inactive, and the whole settings record went back with the station save.
  auto stations = db::GetAllLocations();
  ASSERT_TRUE(stations);
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_FALSE((*stations)[0].isActive);
  const auto saved = storedSettings();
  EXPECT_FALSE(saved.saveQRDebugImage);
  EXPECT_EQ(saved.maxEventDuration, 30);
  EXPECT_EQ(saved.webcamEngine, "ffmpeg");
  // Sets the process-wide default language to "vi" so the "en" loaded here does not carry into
  // later tests.
  i18n::SetDefaultLanguage("vi");
}

// The only station names cam_9, which is not in the database. With no cameras the store starts
// empty, and stderr is captured to find the log line.
TEST_F(Store, StationsWithoutCamerasStartFresh) {
  ASSERT_TRUE(db::SaveLocation(MakeStation("loc_1", {"cam_9"}, true)));
  testing::internal::CaptureStderr();
  store::loadConfig();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[camera] database empty (0 cameras), starting fresh"), std::string::npos) << logged;
  const store::Config c = snapshot();
  EXPECT_TRUE(c.Cameras.empty());
  EXPECT_TRUE(c.Locations.empty());
  // Nothing in memory to save: the stored station keeps its row untouched.
  auto stations = db::GetAllLocations();
  ASSERT_TRUE(stations);
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_TRUE((*stations)[0].isActive);
}

TEST_F(Store, WebcamEngineChoice) {
  struct Case {
    std::string stored;
    std::string env;
    std::string want;
  };
  // A non-empty override wins after trimming and lowercasing. An empty or "auto" stored value
  // falls back to webview2, as it does for windows and linux in the normalisation cases below.
  const Case cases[] = {
      {"FFMPEG ", "", "ffmpeg"},       {"", "", "webview2"},          {"auto", "", "webview2"},
      {"webview2", "", "webview2"},    {"webview2", "ffmpeg", "ffmpeg"}, {"ffmpeg", " WebView2", "webview2"},
  };
  for (const auto& c : cases) {
    storeSettings(api::EncodeJSON(api::Json{{"webcamEngine", c.stored}}));
    ScopedEnv env("KIVANDOR_WEBCAM_ENGINE", c.env);
    store::loadConfig();
    EXPECT_EQ(snapshot().Settings.webcamEngine, c.want) << c.stored << "/" << c.env;
    EXPECT_EQ(store::configuredWebcamEngine(), c.want);
  }
  // The next save stores what the override chose.
  {
    ScopedEnv env("KIVANDOR_WEBCAM_ENGINE", "ffmpeg");
    storeSettings(R"({"webcamEngine":"webview2"})");
    store::loadConfig();
  }
  // A change that returns nothing counts as changed, so this empty update still writes the
  // settings, now holding ffmpeg.
  ASSERT_TRUE(store::UpdateAndSave([](store::Config&) {}));
  EXPECT_EQ(storedSettings().webcamEngine, "ffmpeg");
}

// On darwin every value becomes ffmpeg. Elsewhere only a value that reads ffmpeg after trimming
// and lowercasing stays ffmpeg, and anything else becomes webview2.
TEST(WebcamEngine, NamesNormaliseToAnEngineOfTheSystem) {
  struct Case {
    std::string value;
    std::string os;
    std::string want;
  };
  const Case cases[] = {
      {"ffmpeg", "windows", "ffmpeg"},     {"  FFmpeg ", "windows", "ffmpeg"}, {"", "windows", "webview2"},
      {"auto", "windows", "webview2"},     {"WebView2", "windows", "webview2"}, {"other", "windows", "webview2"},
      {" ffmpeg", "linux", "ffmpeg"},      {"", "linux", "webview2"},         {"webview2", "darwin", "ffmpeg"},
      {"anything", "darwin", "ffmpeg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::normalizeWebcamEngineForOS(c.value, c.os), c.want) << "'" << c.value << "' on " << c.os;
  }
}

TEST_F(Store, GetCameraByIDReturnsACopy) {
  ASSERT_TRUE(db::SaveCamera(MakeCamera("cam_1")));
  store::loadConfig();
  EXPECT_FALSE(store::GetCameraByID("cam_2").has_value());
  // The lookup is case-sensitive: "CAM_1" does not find cam_1.
  EXPECT_FALSE(store::GetCameraByID("CAM_1").has_value());
  auto copy = store::GetCameraByID("cam_1");
  ASSERT_TRUE(copy.has_value());
  copy->name = "changed";
  EXPECT_EQ(store::GetCameraByID("cam_1")->name, "Camera cam_1");
}

TEST_F(Store, SaveReportsTheFirstFailedWrite) {
  store::loadConfig();
  // The database is closed before the save, so the first write fails with kErrClosed. The later
  // Update only clears memory, because it writes nothing.
  db::Close();
  auto saved = store::UpdateAndSave(
      [](store::Config& config) { config.Locations.push_back(MakeStation("loc_1", {"cam_1"})); });
  store::Update([](store::Config& config) { config.Locations.clear(); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), db::kErrClosed);
}

// A change that says nothing changed is kept in memory only; any other is
// written before the store is let go.
TEST_F(Store, UpdateAndSaveWritesUnlessTheChangeSaysNothingChanged) {
  store::loadConfig();
  struct Case {
    std::string name;
    bool changed;
    bool stored;
  };
  // A change returning false is kept in memory but not written, while true leads to a database
  // write. Both are checked row by row below.
  for (const Case& c : {Case{"kept", true, true}, Case{"said unchanged", false, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::UpdateAndSave([&](store::Config& config) {
      config.Locations.push_back(MakeStation("loc_" + c.name, {"cam_1"}));
      return c.changed;
    }));
    EXPECT_TRUE(store::Station("loc_" + c.name).has_value());
    const auto rows = db::GetAllLocations();
    ASSERT_TRUE(rows);
    const bool inDatabase = std::any_of(rows->begin(), rows->end(),
                                        [&](const models::Location& s) { return s.id == "loc_" + c.name; });
    EXPECT_EQ(inDatabase, c.stored);
  }
  EXPECT_FALSE(store::Station("loc_missing").has_value());
}

// Four reader threads loop over lookups while this thread makes 50 writes under the store's lock.
// Each read must still find cam_1, and the last write, 50 and "name 50", is what remains.
TEST_F(Store, ReadersAndWritersUnderTheLock) {
  ASSERT_TRUE(db::SaveCamera(MakeCamera("cam_1")));
  store::loadConfig();
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto camera = store::GetCameraByID("cam_1");
        ASSERT_TRUE(camera.has_value());
        (void)store::GetOrganizationID();
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    store::UpdateOrganizationID(i);
    ASSERT_TRUE(store::UpdateAndSave(
        [&](store::Config& config) { config.Cameras[0].name = "name " + std::to_string(i); }));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(store::GetOrganizationID(), 50);
  EXPECT_EQ(store::GetCameraByID("cam_1")->name, "name 50");
}

}  // namespace
