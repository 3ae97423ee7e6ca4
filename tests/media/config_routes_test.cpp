/*
 * Drives the recorder's configuration routes over real HTTP and checks each reply body byte for
 * byte, trailing newline included. Each test gets a fresh fixture: a throwaway folder tree, PATH
 * led by a folder holding fake zenity and xdg-open programs, a database opened in the data folder,
 * media::Init, and a router server that the get helper calls. Tests steer the fake programs
 * through FAKE_* variables set by scoped ScopedEnv objects. They cross-check each route's effect
 * through the stored setting and media::GetStoragePath. Dialog timing rules run on a HandClock
 * advanced by hand rather than on real waits.
 */
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "app/clock.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/stand_ins.h"
#include "media/config_routes.h"
#include "media/media.h"
#include "media/storage.h"
#include "support/hand_clock.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "tools_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HandClock;
using testsupport::ScopedEnv;

// The recorder's routes over real HTTP, with its settings in a real database
// and the desktop's programs replaced by stand-ins on PATH.
class ConfigRoutesTest : public testing::Test {
 protected:
  // Members are built in declaration order, so folders_ exists before standIns_ and the ScopedEnv
  // members use it. The fake-program folder comes first on PATH, so its zenity and xdg-open are
  // found before any in /usr/bin or /bin.
  ConfigRoutesTest()
      : standIns_(folders_.root() / "stand-ins"),
        path_("PATH", standIns_.string() + ":/usr/bin:/bin"),
        display_("DISPLAY", ":99"),
        opened_("FAKE_XDG_OPEN_LOG", (folders_.root() / "xdg-open.log").string()) {
    fakes::InstallStandIn("zenity", standIns_);
    fakes::InstallStandIn("xdg-open", standIns_);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(db::InitAt(folders_.data()));
    media::Init();
  }
  // The database is closed per test, so the next fixture's InitAt starts from its own empty data
  // folder.
  ~ConfigRoutesTest() override { db::Close(); }

  testsupport::HttpResponse get(const std::string& target) {
    return testsupport::Request(server_.port(), "GET", target);
  }
  // value() on a failed parse throws, so a reply that is not JSON fails the test instead of
  // yielding an empty value.
  api::Json data(const testsupport::HttpResponse& reply) { return api::ParseJSON(reply.body).value()["data"]; }
  std::string openedLog() {
    std::error_code ec;
    // A missing log reads as "", so a check that nothing was opened compares with the empty
    // string; the error_code overload keeps exists from throwing.
    return fs::exists(folders_.root() / "xdg-open.log", ec) ? testsupport::ReadFile(folders_.root() / "xdg-open.log")
                                                             : "";
  }

  toolstest::UserFolders folders_;
  fs::path standIns_;
  ScopedEnv path_;
  ScopedEnv display_;
  ScopedEnv opened_;
  testsupport::RouterServer server_;
};

// While the default folder does not exist the reply adds "missing":true; once it exists the key is
// left out rather than set to false.
TEST_F(ConfigRoutesTest, StorageFolderDefaultsToTheHomeFolderAndSaysWhenItIsMissing) {
  const std::string folder = (folders_.home() / "KIVANDOR_VIDEOS").string();
  EXPECT_EQ(get("/api/config/get").body,
            R"({"code":"SUCCESS","data":{"storagePath":")" + folder + R"(","missing":true},"message":null})" "\n");
  fs::create_directories(folder);
  EXPECT_EQ(get("/api/config/get").body,
            R"({"code":"SUCCESS","data":{"storagePath":")" + folder + R"("},"message":null})" "\n");

  // A stored folder is taken at start-up.
  ASSERT_TRUE(db::SetSetting("recorder_storage_path", "/srv/clips"));
  // Init is called again so the setting stored above is read back as if at start-up.
  media::Init();
  EXPECT_EQ(media::GetStoragePath(), "/srv/clips");
  EXPECT_EQ(data(get("/api/config/get"))["storagePath"], "/srv/clips");
}

TEST_F(ConfigRoutesTest, FolderDialogOutcomes) {
  // The dialog's rules run on a clock moved by hand.
  HandClock clock;

  const std::string chosen = (folders_.root() / "chosen clips").string();
  {
    // "choose:<path>" makes the dialog return that folder; the route must write it both to the
    // database and to the in-memory path.
    ScopedEnv answer("FAKE_ZENITY_ANSWER", "choose:" + chosen);
    EXPECT_EQ(get("/api/config/set-path").body,
              R"({"code":"SUCCESS","data":{"storagePath":")" + chosen + R"("},"message":null})" "\n");
    EXPECT_EQ(db::GetSettingText("recorder_storage_path").value_or(""), chosen);
    EXPECT_EQ(media::GetStoragePath(), chosen);
    // Within a second of a dialog closing, no new one: the current folder and "cooldown".
    clock.Advance(900ms);
    // At 900ms the one-second cooldown still holds. The reply is still SUCCESS, with "cooldown"
    // inside data while the top-level message stays null.
    EXPECT_EQ(get("/api/config/set-path").body,
              R"({"code":"SUCCESS","data":{"storagePath":")" + chosen + R"(","message":"cooldown"},"message":null})" "\n");
  }
  struct Case {
    std::string answer;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"cancel", 200, "selection cancelled"},
      {"broken", 500, "failed to open dialog: zenity: exit status 255: cannot open display"},
  };
  for (const Case& c : cases) {
    // A full 1000ms since the last dialog clears the cooldown before each case. A cancel is 200
    // with code ERROR; a dialog that fails to start is 500.
    clock.Advance(1000ms);
    ScopedEnv answer("FAKE_ZENITY_ANSWER", c.answer);
    const auto reply = get("/api/config/set-path");
    EXPECT_EQ(reply.status, c.status) << c.answer;
    EXPECT_EQ(reply.body, R"({"code":"ERROR","data":null,"message":")" + c.message + R"("})" "\n") << c.answer;
  }
  // Neither a cancel nor a failed dialog touches the folder chosen earlier.
  EXPECT_EQ(media::GetStoragePath(), chosen);

  // While a dialog is open, a second request is refused at once; one that
  // has been open for more than 20 seconds no longer blocks a new dialog.
  clock.Advance(1000ms);
  {
    ScopedEnv slow("FAKE_ZENITY_SECONDS", "1");
    ScopedEnv answer("FAKE_ZENITY_ANSWER", "cancel");
    // The first request's dialog takes one second. The 300ms real sleep lets it open before the
    // hand clock moves.
    std::thread first([&] { get("/api/config/set-path"); });
    std::this_thread::sleep_for(300ms);
    // At exactly 20,000ms the open dialog still blocks, so the request below gets 409.
    clock.Advance(20'000ms);
    const auto refused = get("/api/config/set-path");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              R"({"code":"ERROR","data":null,"message":"another directory selection dialog is already open"})" "\n");
    // One more millisecond puts the open dialog past 20 seconds. The next request then opens its
    // own dialog while the first thread's dialog is still running.
    clock.Advance(1ms);
    ScopedEnv quick("FAKE_ZENITY_SECONDS", "0");
    ScopedEnv other("FAKE_ZENITY_ANSWER", "choose:/srv/other");
    EXPECT_EQ(data(get("/api/config/set-path"))["storagePath"], "/srv/other");
    // The thread must be joined before it is destroyed; this waits for the first dialog's cancel.
    first.join();
  }

  clock.Advance(1000ms);
  // An empty PATH leaves no zenity to find, which yields the "not installed" message rather than a
  // failed run.
  ScopedEnv noDialog("PATH", (folders_.root() / "nothing").string());
  const auto missing = get("/api/config/set-path");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            R"({"code":"ERROR","data":null,"message":"failed to open dialog: no folder dialog available: zenity is not installed"})" "\n");
}

TEST_F(ConfigRoutesTest, TheStorageFolderIsNoFolderOfTheServiceItself) {
  HandClock clock;

  const fs::path logs = folders_.root() / "local" / "Kivandor" / "Logs";
  fs::create_directories(logs);
  // A link inside home leads to the data folder, so the refusal must follow links and not only
  // compare path text.
  fs::create_directory_symlink(folders_.data(), folders_.home() / "data-link");
  const std::string dataFolder = "the storage folder cannot be, hold or lie inside the data folder (" +
                                 folders_.data().string() + ")";
  // These cases cover the root, the home folder (also spelled with a trailing "."), and the data
  // folder itself, inside it, or reached through a link. folders_.root() is refused because it
  // holds the data folder. The tools and log cases check the same rule against those folders.
  const std::pair<fs::path, std::string> refused[] = {
      {"/", "the storage folder cannot be the root folder"},
      {folders_.home(), "the storage folder cannot be the home folder itself"},
      {folders_.home() / ".", "the storage folder cannot be the home folder itself"},
      {folders_.data(), dataFolder},
      {folders_.data() / "credentials", dataFolder},
      {folders_.data() / "history" / "cam_1", dataFolder},
      {folders_.home() / "data-link", dataFolder},
      {folders_.root(), dataFolder},
      {folders_.tools() / "clips", "the storage folder cannot be, hold or lie inside the tools folder (" +
                                       folders_.tools().string() + ")"},
      {logs.parent_path(), "the storage folder cannot be, hold or lie inside the log folder (" + logs.string() + ")"},
  };
  for (const auto& [folder, message] : refused) {
    SCOPED_TRACE(folder.string());
    // Each refusal is a separate dialog, so the cooldown is cleared first.
    clock.Advance(1000ms);
    ScopedEnv answer("FAKE_ZENITY_ANSWER", "choose:" + folder.string());
    const auto reply = get("/api/config/set-path");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"code":"ERROR","data":null,"message":")" + message + R"("})" "\n");
    // A refused choice leaves the default folder in use and stores no setting at all.
    EXPECT_EQ(media::GetStoragePath(), (folders_.home() / "KIVANDOR_VIDEOS").string());
    EXPECT_FALSE(db::GetSettingText("recorder_storage_path"));
  }
  // A folder of its own, beside them, is taken.
  clock.Advance(1000ms);
  const std::string videos = (folders_.home() / "Videos").string();
  ScopedEnv answer("FAKE_ZENITY_ANSWER", "choose:" + videos);
  EXPECT_EQ(get("/api/config/set-path").status, 200);
  EXPECT_EQ(media::GetStoragePath(), videos);

  // One stored by an older version is not used.
  ASSERT_TRUE(db::SetSetting("recorder_storage_path", folders_.data().string()));
  // The same rules run at start-up, so a stored data folder is dropped and the default is used.
  media::Init();
  EXPECT_EQ(media::GetStoragePath(), (folders_.home() / "KIVANDOR_VIDEOS").string());
}

TEST_F(ConfigRoutesTest, DiskUsageOfTheStorageVolume) {
  // A min_mb that is not a number falls back to the 500 threshold checked below. The key order of
  // data is compared too.
  const api::Json usage = data(get("/api/config/disk-usage?min_mb=abc"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : usage.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diskTotal", "diskFree", "diskUsed", "percent", "storagePath",
                                            "minMbThreshold", "hasMinSpace", "drive_name"}));
  EXPECT_EQ(usage["minMbThreshold"], 500);
  EXPECT_EQ(usage["storagePath"], (folders_.home() / "KIVANDOR_VIDEOS").string());
  EXPECT_TRUE(usage["diskTotal"].get<std::string>().ends_with("B"));
  EXPECT_GT(usage["percent"].get<double>(), 0);
  EXPECT_LT(usage["percent"].get<double>(), 100);
  EXPECT_EQ(usage["drive_name"], "");
  // The threshold decides hasMinSpace: 1 MB is met on any test disk, while 999999999999 MB is not.
  EXPECT_EQ(data(get("/api/config/disk-usage?min_mb=1"))["hasMinSpace"], true);
  EXPECT_EQ(data(get("/api/config/disk-usage?min_mb=999999999999"))["hasMinSpace"], false);

  // A link to a disk that is not mounted is no folder whose disk could be
  // told: not the disk of the folder the link lies in.
  const fs::path folder = folders_.home() / "KIVANDOR_VIDEOS";
  const fs::path gone = folders_.root() / "unmounted" / "videos";
  // The home folder may not exist yet; the link's parent must exist for create_symlink to succeed.
  fs::create_directories(folders_.home());
  fs::create_symlink(gone, folder);
  // With the storage folder a link to a path that does not exist, the route fails with 500 instead
  // of reporting the disk that holds the link.
  const auto failed = get("/api/config/disk-usage");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":"ERROR","data":null,"message":"failed to get disk usage: )" + folder.string() +
                             " is a link to " + gone.string() + R"(, which does not exist"})" "\n");
}

TEST_F(ConfigRoutesTest, FolderSizeIsComputedOnceThenCached) {
  const fs::path storage = folders_.home() / "KIVANDOR_VIDEOS";
  // Files in nested day folders count too: 1000 + 536 = 1536 bytes, and 1536 / 1024 gives "1.50
  // KB".
  testsupport::WriteFile(storage / "2024" / "05" / "01" / "a.mp4", std::string(1000, 'a'));
  testsupport::WriteFile(storage / "b.mp4", std::string(536, 'b'));
  EXPECT_EQ(get("/api/config/folder-size").body,
            R"({"code":"SUCCESS","data":{"size":"1.50 KB","cached":false},"message":null})" "\n");
  // The 5000 added bytes are not seen: the second reply reuses the first total and marks it
  // cached.
  testsupport::WriteFile(storage / "c.mp4", std::string(5000, 'c'));
  EXPECT_EQ(get("/api/config/folder-size").body,
            R"({"code":"SUCCESS","data":{"size":"1.50 KB","cached":true},"message":null})" "\n");
}

TEST_F(ConfigRoutesTest, OpenFolderShowsOnlyWhatLiesInTheStorageFolder) {
  const fs::path storage = folders_.root() / "clips";
  fs::create_directories(storage / "2024" / "05" / "01");
  fs::create_directories(folders_.root() / "private");
  // The link "escape" lies inside storage but leads to private, so resolved paths must be checked
  // and not just path text.
  fs::create_symlink(folders_.root() / "private", storage / "escape");
  ASSERT_TRUE(media::saveConfigPath(storage.string()));

  struct Case {
    std::string query;
    int status;
    std::string opened;  // what the file manager is given; "" when nothing is opened
  };
  // A file name opens the folder that holds it, even though order-1.mp4 was never written. Encoded
  // "..", the escaping link and an absolute path are all refused with 400.
  const Case cases[] = {
      {"", 200, storage.string()},
      {"?fileName=2024/05/01/order-1.mp4", 200, (storage / "2024" / "05" / "01").string()},
      {"?fileName=..%2Fprivate%2Fnotes.txt", 400, ""},
      {"?fileName=escape/notes.txt", 400, ""},
      {"?fileName=%2Fetc%2Fpasswd", 400, ""},
  };
  for (const Case& c : cases) {
    // The log is removed per case, so the wait reads only this case's open.
    fs::remove(folders_.root() / "xdg-open.log");
    const auto reply = get("/api/config/open-folder" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"status":"success","opened":")" + c.opened +
                                R"("},"message":null})" "\n")
          << c.query;
      // The opener runs without the route waiting for it, so the log is polled for up to five
      // seconds.
      EXPECT_TRUE(toolstest::WaitUntil([&] { return openedLog() == c.opened + "\n"; }, 5s)) << openedLog();
    } else {
      EXPECT_EQ(reply.body, R"({"code":"ERROR","data":null,"message":"file is outside the storage folder"})" "\n");
      // This gives any wrongly launched opener time to write before the log is checked as empty.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(openedLog(), "") << c.query;
    }
  }

  // With no xdg-open on PATH the launch itself fails, and the route answers 500.
  ScopedEnv noOpener("PATH", (folders_.root() / "nothing").string());
  const auto failed = get("/api/config/open-folder");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(
      failed.body,
      R"({"code":"ERROR","data":null,"message":"failed to open folder: exec: \"xdg-open\": executable file not found"})"
      "\n");
}

}  // namespace
