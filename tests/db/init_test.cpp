/*
 * Checks db::Init, which takes its folder from KIVANDOR_DATA_DIR, with each case in a death-test
 * child. A repeated Init succeeds, and a failed open is reported again with the same message. The
 * first database call without Init opens the file itself, and a failed automatic open ends the
 * process with a logged error.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace {

// Init works once per process, so each case runs in a process of its own.
// The test body runs again in that process, so each child removes its own
// temporary folder before it exits.
class InitTest : public testing::Test {
 protected:
  // The threadsafe style runs each child as a fresh run of the test binary, so no Init done in the
  // parent is seen by it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // std::exit skips destructors of locals, so the folder is removed by hand first; the exit code
  // carries the verdict to EXPECT_EXIT.
  [[noreturn]] static void exitChild(bool ok, const testsupport::TempDir& temp) {
    std::error_code ignored;
    std::filesystem::remove_all(temp.path(), ignored);
    std::exit(ok ? 0 : 1);
  }
};

TEST_F(InitTest, OpensTheDatabaseInTheDataFolderOnce) {
  testsupport::TempDir temp;
  std::filesystem::path folder = temp.path() / "data";
  EXPECT_EXIT(
      {
        testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", folder.string());
        bool first = db::Init().has_value();
        bool second = db::Init().has_value();
        bool created = std::filesystem::exists(folder / "kivandor.db");
        bool usable = db::NextCameraID() == "cam_1";
        exitChild(first && second && created && usable, temp);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(InitTest, LaterCallsReportTheFirstFailure) {
  testsupport::TempDir temp;
  std::filesystem::path folder = temp.path() / "data";
  // 4096 bytes of 'x' are not a readable database, so the first Init fails.
  testsupport::WriteFile(folder / "kivandor.db", std::string(4096, 'x'));
  EXPECT_EXIT(
      {
        testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", folder.string());
        auto first = db::Init();
        auto second = db::Init();
        exitChild(!first && !second && second.error().message() == first.error().message(), temp);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(InitTest, FirstUseWithoutInitOpensTheDatabase) {
  testsupport::TempDir temp;
  std::filesystem::path folder = temp.path() / "data";
  EXPECT_EXIT(
      {
        testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", folder.string());
        bool saved = db::SetSettingText("k", "v").has_value();
        exitChild(saved && std::filesystem::exists(folder / "kivandor.db"), temp);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(InitTest, FirstUseOfAnUnopenableDatabaseStopsTheProcess) {
  // The folder cannot be made under /proc, so the automatic open fails; the pattern requires the
  // auto-init prefix and the SQLite error both.
  EXPECT_DEATH(
      {
        testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", "/proc/kivandor-no-such-folder");
        (void)db::GetAllLocations();
      },
      "\\[db\\] failed to auto-init.*failed to connect to sqlite: unable to open database file");
}

}  // namespace
