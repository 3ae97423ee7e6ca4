#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/hooks.h"
#include "app/tray.h"
#include "app/tray_icon.h"
#include "base/digest.h"
#include "fakes/download_server.h"
#include "support/counting_listener.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray_pictures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::Eventually;

// A tray menu of its own, with the browser and Quit replaced by notes.
class TrayTest : public testing::Test {
 protected:
  TrayTest() : tray_(options()) {}

  app::TrayOptions options() {
    app::TrayOptions o;
    o.folder = (dir_ / "install").string();
    o.photoCacheFolder = (dir_ / "cache").string();
    o.websiteURL = "https://maker.example";
    o.photoRetryPause = 20ms;
    o.openURL = [this](const std::string& url) { note("open " + url); };
    o.quit = [this] { note("quit"); };
    return o;
  }

  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    notes_.push_back(what);
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool noted(size_t count) {
    return Eventually([&] { return notes().size() >= count; }, 5s);
  }

  app::TrayEntry account() const { return tray_.View().entries.front(); }

  void login(const Json& account) { tray_.UpdateAccount(&account); }
  bool downloadsDone() {
    return Eventually([&] { return tray_.PhotoDownloads() == 0; }, 10s);
  }

  // Empties the pairing hook a test installed, once the tray's click task
  // has ended (members go in reverse order).
  struct LoginHookReset {
    ~LoginHookReset() { app::TrayLoginHook = nullptr; }
  } loginHookReset_;
  testsupport::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> notes_;
  app::TrayMenu tray_;
};

TEST_F(TrayTest, TheMenuInOrder) {
  fs::create_directories(dir_ / "install");
  testsupport::WriteFile(dir_ / "install" / "version.txt", " 3.2.1\n");
  tray_.Ready("ICO bytes");
  const app::TrayView view = tray_.View();
  EXPECT_EQ(view.tooltip, "Kivandor Recorder");
  EXPECT_EQ(view.icon, "ICO bytes");
  using app::TrayItem;
  const struct {
    TrayItem item;
    std::string title, tooltip;
    bool disabled;
  } expected[] = {
      {TrayItem::Account, "Click to login", "", false},          {TrayItem::Separator, "", "", false},
      {TrayItem::Support, "Support", "Open Support URL", false}, {TrayItem::Separator, "", "", false},
      {TrayItem::Version, "Kivandor Recorder 3.2.1", "", true},  {TrayItem::Separator, "", "", false},
      {TrayItem::Quit, "Quit", "Quit Kivandor Recorder", false},
  };
  ASSERT_EQ(view.entries.size(), std::size(expected));
  for (size_t i = 0; i < view.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.entries[i].item, expected[i].item);
    EXPECT_EQ(view.entries[i].title, expected[i].title);
    EXPECT_EQ(view.entries[i].tooltip, expected[i].tooltip);
    EXPECT_EQ(view.entries[i].disabled, expected[i].disabled);
  }
  // No icon files in the folder: every entry icon is the transparent one.
  EXPECT_EQ(view.entries[0].icon, app::TransparentTrayIcon());
  EXPECT_EQ(view.entries[2].icon, app::TransparentTrayIcon());
  EXPECT_EQ(view.entries[6].icon, app::TransparentTrayIcon());
}

TEST(TrayMenu, VersionWithoutAFileAndAnIconFromAssets) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "assets");
  testsupport::WriteFile(dir / "assets" / "quit.png", traytest::EncodePNG(traytest::Filled(20, 20, 250, 0, 0)));
  app::TrayOptions options;
  options.folder = dir.path().string();
  app::TrayMenu tray(options);
  tray.Ready("");
  const app::TrayView view = tray.View();
  EXPECT_EQ(view.icon, "");  // the platform's own icon stays
  EXPECT_EQ(view.entries[4].title, "Kivandor Recorder v1.0.0");
  const app::RGBAImage quit = traytest::IconPicture(view.entries[6].icon);
  EXPECT_EQ(quit.width, 16);
  EXPECT_EQ(quit.pixels[0], 250);
}

// The account's title in bold sans-serif letters and digits; everything
// else, accented letters included, stays as it is.
TEST_F(TrayTest, AccountTitles) {
  tray_.Ready("");
  const struct {
    Json account;
    std::string title;
    std::string tooltip;
  } cases[] = {
      {{{"displayName", "Packer 2"}, {"email", "p2@shop.vn"}}, "𝗣𝗮𝗰𝗸𝗲𝗿 𝟮", "p2@shop.vn"},
      {{{"email", "kho.hn@shop.vn"}}, "𝗸𝗵𝗼.𝗵𝗻@𝘀𝗵𝗼𝗽.𝘃𝗻", "kho.hn@shop.vn"},
      {{{"displayName", ""}, {"phoneNumber", "0901 234"}}, "𝟬𝟵𝟬𝟭 𝟮𝟯𝟰", ""},
      {{{"displayName", 7}, {"email", "a@b.c"}}, "𝗮@𝗯.𝗰", "a@b.c"},
      {{{"organizationId", 42}}, "𝗧à𝗶 𝗸𝗵𝗼ả𝗻", ""},
      {{{"displayName", "Nguyễn Văn Ánh"}}, "𝗡𝗴𝘂𝘆ễ𝗻 𝗩ă𝗻 Á𝗻𝗵", ""},
      {{{"displayName", "outer"}, {"user", {{"displayName", "Lan"}, {"email", "lan@shop.vn"}}}}, "𝗟𝗮𝗻", "lan@shop.vn"},
      {{{"displayName", "Kept"}, {"user", "not a map"}}, "𝗞𝗲𝗽𝘁", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.dump());
    login(c.account);
    EXPECT_EQ(account().title, c.title);
    EXPECT_EQ(account().tooltip, c.tooltip);
  }
  tray_.UpdateAccount(nullptr);
  EXPECT_EQ(account().title, "Click to login");
  EXPECT_EQ(account().tooltip, "");
  EXPECT_EQ(account().icon, app::TransparentTrayIcon());
}

TEST_F(TrayTest, AnAccountThatArrivesBeforeTheTrayIsShownOnceItIsReady) {
  login({{"displayName", "Early"}});
  login({{"displayName", "Later"}});
  EXPECT_TRUE(tray_.View().entries.empty());
  tray_.Ready("");
  EXPECT_EQ(account().title, "𝗟𝗮𝘁𝗲𝗿");

  app::TrayMenu signedOutFirst(options());
  const Json someone = {{"displayName", "Someone"}};
  signedOutFirst.UpdateAccount(&someone);
  signedOutFirst.UpdateAccount(nullptr);
  signedOutFirst.Ready("");
  EXPECT_EQ(signedOutFirst.View().entries.front().title, "Click to login");
}

TEST_F(TrayTest, Clicks) {
  tray_.Ready("");
  // Signed out, no pairing handler: the local interface.
  tray_.Click(app::TrayItem::Account);
  tray_.Click(app::TrayItem::Support);
  tray_.Click(app::TrayItem::Version);  // disabled: nothing
  tray_.Click(app::TrayItem::Quit);
  ASSERT_TRUE(noted(3));
  // Signed in: the maker's page of the recorder.
  login({{"displayName", "Lan"}});
  tray_.Click(app::TrayItem::Account);
  ASSERT_TRUE(noted(4));
  // Signed out with a pairing hook: the hook, and only it.
  int pairings = 0;
  app::TrayLoginHook = [&] {
    ++pairings;
    note("pairing");
    return base::Fail("too many pairing attempts");
  };
  tray_.UpdateAccount(nullptr);
  tray_.Click(app::TrayItem::Account);
  ASSERT_TRUE(noted(5));
  EXPECT_EQ(notes(), (std::vector<std::string>{"open http://127.0.0.1:1984/ui/", "open https://maker.example", "quit",
                                               "open https://maker.example/recorder", "pairing"}));
  EXPECT_EQ(pairings, 1);
}

TEST_F(TrayTest, ThePhotoBecomesTheEntrysIconAndIsKept) {
  fakes::FakeDownloadServer server;
  // The photo lies on the cloud's storage, a configured peer.
  testsupport::ScopedEnv storage("KIVANDOR_STORAGE_ORIGIN", server.url(""));
  const std::string photo = traytest::EncodeJPEG(traytest::Filled(40, 30, 0, 0, 250));
  server.Add("/photo.jpg", {.body = photo});
  const std::string url = server.url("/photo.jpg");
  tray_.Ready("");

  login({{"displayName", "Lan"}, {"photoURL", url}});
  ASSERT_TRUE(downloadsDone());
  const app::RGBAImage icon = traytest::IconPicture(account().icon);
  EXPECT_EQ(icon.width, 16);
  EXPECT_NEAR(icon.pixels[2], 250, 6);
  const fs::path cached = dir_ / "cache" / (base::SHA256Hex(url) + ".png");
  EXPECT_EQ(testsupport::ReadFile(cached), photo);  // the bytes as they came

  // The next login shows the kept photo at once, then asks again; the
  // server now fails, so the kept photo stays.
  tray_.UpdateAccount(nullptr);
  EXPECT_EQ(account().icon, app::TransparentTrayIcon());
  server.Add("/photo.jpg", {.body = "<html>gone</html>"});
  login({{"displayName", "Lan"}, {"photoURL", url}});
  EXPECT_EQ(traytest::IconPicture(account().icon).pixels, icon.pixels);
  ASSERT_TRUE(downloadsDone());
  EXPECT_EQ(server.requests("/photo.jpg"), 1 + 3);
  EXPECT_EQ(traytest::IconPicture(account().icon).pixels, icon.pixels);
  EXPECT_EQ(testsupport::ReadFile(cached), photo);
}

// Three tries, 1 and then 2 pauses apart; the icon stays as it was.
TEST_F(TrayTest, PhotosThatCannotBeTakenLeaveTheIcon) {
  fakes::FakeDownloadServer server;
  testsupport::ScopedEnv storage("KIVANDOR_STORAGE_ORIGIN", server.url(""));
  // The address comes with the account, from the cloud: nothing on this
  // computer off the configured peers is asked for it.
  testsupport::CountingListener local;
  server.Add("/huge.png", {.body = traytest::EncodePNG(traytest::Filled(4097, 2, 1, 2, 3))});
  server.Add("/page.html", {.body = "<html></html>"});
  const struct {
    std::string url;
    std::string path;  // asked three times, unless empty
  } cases[] = {
      {server.url("/missing.png"), "/missing.png"},
      {server.url("/huge.png"), "/huge.png"},
      {server.url("/page.html"), "/page.html"},
      {"file:///etc/hostname", ""},
      {"javascript:alert(1)", ""},
      {local.url("/photo.png"), ""},
  };
  tray_.Ready("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    tray_.UpdateAccount(nullptr);
    login({{"displayName", "Lan"}, {"photoURL", c.url}});
    ASSERT_TRUE(downloadsDone());
    EXPECT_EQ(account().icon, app::TransparentTrayIcon());
    if (!c.path.empty()) {
      EXPECT_EQ(server.requests(c.path), 3);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
  EXPECT_EQ(local.accepted(), 0u);
}

}  // namespace
