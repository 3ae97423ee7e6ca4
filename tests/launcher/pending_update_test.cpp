#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "launcher/pending_update.h"
#include "launcher/programs.h"
#include "launcher_world.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launchertest::LauncherWorld;
using testsupport::ArchiveEntry;

const std::vector<ArchiveEntry> kRelease = {
    {.name = "Kivandor", .content = "new program", .mode = 0755},
    {.name = "assets/quit.png", .content = "icon"},
};

class PendingUpdateTest : public testing::Test {
 protected:
  PendingUpdateTest() : ca_("KIVANDOR_CA_FILE", world_.ca().caFile.string()) {
    fs::create_directories(world_.install());
    testsupport::WriteFile(world_.install() / "Kivandor", "old program");
    testsupport::WriteFile(world_.install() / "version.txt", "1.0.0");
  }

  base::Status apply(const std::string& manifestURL = "") {
    launcher::PendingUpdate update;
    update.platform = "linux";
    update.archivePath = world_.archive().string();
    update.installFolder = world_.install().string();
    update.manifestURL =
        manifestURL.empty() ? world_.releases().httpsURL(fakes::ReleaseServer::kManifestPath) : manifestURL;
    update.settle = 10ms;
    update.stopPrograms = [this] {
      ++stops_;
      programAtStop_ = testsupport::ReadFile(world_.install() / "Kivandor");
    };
    return launcher::applyPendingUpdate(update);
  }

  void expectInstallUnchanged() {
    EXPECT_EQ(testsupport::ReadFile(world_.install() / "Kivandor"), "old program");
    EXPECT_EQ(testsupport::ReadFile(world_.install() / "version.txt"), "1.0.0");
    EXPECT_EQ(stops_, 0);
  }

  LauncherWorld world_;
  testsupport::ScopedEnv ca_;
  int stops_ = 0;
  std::string programAtStop_;
};

TEST_F(PendingUpdateTest, InstallsTheArchiveAndRecordsTheVersion) {
  // The version is recorded exactly as published, blanks included.
  world_.publish(world_.archive(), kRelease, "2.1.0 beta ");
  ASSERT_TRUE(apply());

  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(programAtStop_, "old program");  // ended before anything was written
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "Kivandor"), "new program");
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "assets" / "quit.png"), "icon");
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "version.txt"), "2.1.0 beta ");
  struct stat info {};
  ASSERT_EQ(::stat((world_.install() / "version.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(world_.archive()));
}

TEST_F(PendingUpdateTest, AnUpperCaseDigestMatches) {
  world_.publish(world_.archive(), kRelease, "2.1.0");
  std::string upper = *base::FileSHA256Hex(world_.archive().string());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  world_.releases().SetManifest(fakes::ReleaseManifest("2.1.0", "linux", "https://x.invalid/a.zip", upper));
  ASSERT_TRUE(apply());
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "version.txt"), "2.1.0");
}

TEST_F(PendingUpdateTest, WithoutAnArchiveNothingIsAsked) {
  world_.releases().SetManifest(
      fakes::ReleaseManifest("2.1.0", "linux", "https://x.invalid/a.zip", std::string(64, 'a')));
  ASSERT_TRUE(apply());
  EXPECT_EQ(world_.releases().requests(fakes::ReleaseServer::kManifestPath), 0);
  expectInstallUnchanged();
}

TEST_F(PendingUpdateTest, AManifestThatCannotBeUsedLeavesTheArchive) {
  const std::string good = std::string(64, 'a');
  const struct {
    const char* what;
    std::string manifest;  // empty: none published
    std::string error;
  } cases[] = {
      {"no manifest", "", "release manifest returned 404 Not Found"},
      {"63-character digest", fakes::ReleaseManifest("2.1.0", "linux", "https://x.invalid/a", std::string(63, 'a')),
       "invalid linux release manifest"},
      {"digest with a letter past f",
       fakes::ReleaseManifest("2.1.0", "linux", "https://x.invalid/a", "g" + good.substr(1)),
       "invalid update checksum"},
      {"no entry for this platform", fakes::ReleaseManifest("2.1.0", "windows", "https://x.invalid/a", good),
       "invalid linux release manifest"},
      {"empty version", fakes::ReleaseManifest("", "linux", "https://x.invalid/a", good),
       "invalid linux release manifest"},
      {"version of the wrong type", R"({"version":3,"platforms":{}})",
       R"(release manifest member "version" is not a text)"},
      {"not JSON", "<html>maintenance</html>", "release manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteArchiveEntries(world_.archive(), "zip", kRelease);
    fakes::ReleaseServer releases(world_.ca());
    if (!c.manifest.empty()) releases.SetManifest(c.manifest);
    const base::Status applied = apply(releases.httpsURL(fakes::ReleaseServer::kManifestPath));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.error);
    EXPECT_TRUE(fs::exists(world_.archive()));
    expectInstallUnchanged();
  }
}

TEST_F(PendingUpdateTest, OnlyAnHttpsManifestOrOneOnThisMachineIsRead) {
  testsupport::WriteArchiveEntries(world_.archive(), "zip", kRelease);
  // A host that only begins like this machine's address is another host.
  for (const char* address : {"http://download.kivandor.com/channels/stable.json", "ftp://127.0.0.1/stable.json",
                              "https://user:secret@127.0.0.1/stable.json", "channels/stable.json",
                              "http://127.0.0.1.example.com/stable.json", "http://127.0.0.1x/stable.json"}) {
    SCOPED_TRACE(address);
    const base::Status applied = apply(address);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              fmt::format("release manifest address \"{}\" is not an https address", address));
  }
  // Plain HTTP to this machine is read (a local release server).
  world_.publish(world_.archive(), kRelease, "2.1.0");
  EXPECT_TRUE(apply(world_.releases().httpURL(fakes::ReleaseServer::kManifestPath)));
}

TEST_F(PendingUpdateTest, AnArchiveWithAnotherDigestIsDeleted) {
  world_.publish(world_.archive(), kRelease, "2.1.0", std::string(64, 'b'));
  const base::Status applied = apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "update checksum mismatch");
  EXPECT_FALSE(fs::exists(world_.archive()));
  expectInstallUnchanged();
}

TEST_F(PendingUpdateTest, AnEntryOutsideTheInstallationStopsBeforeTheVersionIsWritten) {
  world_.publish(world_.archive(),
                 {{.name = "Kivandor", .content = "new program", .mode = 0755},
                  {.name = "../escape.txt", .content = "x"},
                  {.name = "assets/quit.png", .content = "icon"}},
                 "2.1.0");
  const base::Status applied = apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), R"(invalid archive path "../escape.txt")");
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "Kivandor"), "new program");
  EXPECT_FALSE(fs::exists(world_.install() / "assets"));
  EXPECT_FALSE(fs::exists(world_.install().parent_path() / "escape.txt"));
  EXPECT_EQ(testsupport::ReadFile(world_.install() / "version.txt"), "1.0.0");
  EXPECT_TRUE(fs::exists(world_.archive()));
}

// Only the installation's own programs are ended: a program of the same name
// elsewhere belongs to someone else.
TEST(EndRunningPrograms, EndsTheInstallationsProgramsOnly) {
  LauncherWorld world;
  auto main = world.runSleeper(world.install() / "Kivandor");
  auto worker = world.runSleeper(world.install() / "KivandorWebcamWorker");
  auto elsewhere = world.runSleeper(world.root() / "elsewhere" / "Kivandor");
  ASSERT_TRUE(main && worker && elsewhere);

  launcher::endRunningPrograms(world.install().string());

  EXPECT_TRUE(main->WaitFor(5s).has_value());
  EXPECT_TRUE(worker->WaitFor(5s).has_value());
  EXPECT_FALSE(elsewhere->TryWait().has_value());
  elsewhere->Kill();
  elsewhere->Wait();
}

}  // namespace
