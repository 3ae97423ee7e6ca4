#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "launcher_world.h"
#include "platform/process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launchertest::LauncherWorld;

// Runs a launcher program to its end in the world's folders.
platform::ExitStatus runLauncher(const char* program, const LauncherWorld& world,
                                 std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
  platform::ProcessOptions options;
  options.env = launchertest::programEnvironment(world);
  for (auto& variable : extraEnv) options.env.push_back(std::move(variable));
  auto ran = platform::Run({program}, 60s, options);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
  return ran ? ran->status : platform::ExitStatus{.code = -1};
}

std::string startedWith(const LauncherWorld& world) {
  if (!testsupport::Eventually([&] { return fs::exists(world.startedMarker()); }, 10s)) return "";
  return testsupport::ReadFile(world.startedMarker());
}

// The main program as installed: a stand-in that lacks its executable bit,
// as one unpacked from an archive made without Unix modes would.
void installMainProgram(const LauncherWorld& world) {
  fs::create_directories(world.install());
  testsupport::WriteFile(world.install() / "Kivandor", world.mainProgramScript());
  fs::permissions(world.install() / "Kivandor", fs::perms(0644));
}

TEST(LauncherProgram, WithoutAnUpdateStartsTheInstalledProgram) {
  LauncherWorld world;
  installMainProgram(world);
  EXPECT_TRUE(runLauncher(KIVANDOR_LAUNCHER, world).ok());
  EXPECT_EQ(startedWith(world), world.install().string() + "\narchive variable: unset\n");
}

// The built-in manifest lies on the maker's server, out of reach here: the
// archive stays for the service's next start and the installed program runs.
TEST(LauncherProgram, AnUnreachableManifestLeavesTheArchiveAndStartsTheProgram) {
  LauncherWorld world;
  installMainProgram(world);
  testsupport::WriteFile(world.install() / "version.txt", "1.0.0");
  testsupport::WriteArchiveEntries(world.archive(), "zip", {{.name = "Kivandor", .content = "new", .mode = 0755}});

  EXPECT_TRUE(runLauncher(KIVANDOR_LAUNCHER, world).ok());
  EXPECT_EQ(startedWith(world), world.install().string() + "\narchive variable: unset\n");
  EXPECT_TRUE(fs::exists(world.archive()));
  EXPECT_EQ(testsupport::ReadFile(world.install() / "version.txt"), "1.0.0");
}

// The launcher built for tests reads the stand-in's manifest over HTTPS. The
// archive waits where the hand-off put it (a private folder it names) or,
// without the hand-off, in the temporary folder.
TEST(LauncherProgram, InstallsTheUpdateEndsTheOldProgramAndStartsTheNewOne) {
  for (const bool namedByHandOff : {true, false}) {
    SCOPED_TRACE(namedByHandOff ? "archive named by the hand-off" : "archive in the temporary folder");
    LauncherWorld world(KIVANDOR_TEST_MANIFEST_PORT);
    const fs::path archive = namedByHandOff ? world.root() / "handoff" / "Kivandor.zip" : world.archive();
    fs::create_directories(archive.parent_path());
    // Made without the executable bit: the launcher still starts it.
    world.publish(archive,
                  {{.name = "Kivandor", .content = world.mainProgramScript(), .mode = 0644},
                   {.name = "assets/", .mode = 0755, .kind = testsupport::ArchiveEntry::Kind::Folder},
                   {.name = "assets/version.png", .content = "png"}},
                  "2.0.0");
    auto running = world.runSleeper(world.install() / "Kivandor");
    auto bystander = world.runSleeper(world.root() / "other" / "Kivandor");
    ASSERT_TRUE(running && bystander);

    std::vector<std::pair<std::string, std::string>> env;
    if (namedByHandOff) env.emplace_back("KIVANDOR_UPDATE_ARCHIVE", archive.string());
    EXPECT_TRUE(runLauncher(KIVANDOR_TEST_LAUNCHER, world, env).ok());

    EXPECT_TRUE(running->TryWait().has_value());
    EXPECT_EQ(startedWith(world), world.install().string() + "\narchive variable: unset\n");
    EXPECT_EQ(testsupport::ReadFile(world.install() / "version.txt"), "2.0.0");
    EXPECT_EQ(testsupport::ReadFile(world.install() / "assets" / "version.png"), "png");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(bystander->TryWait().has_value());
    bystander->Kill();
    bystander->Wait();
  }
}

}  // namespace
