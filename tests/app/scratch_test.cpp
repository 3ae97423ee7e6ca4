// The scratch folders live in the data folder, one run folder per process;
// the start-up sweep takes what killed runs left and nothing a running
// process (this one, or another instance of this or another data folder)
// works in, nor anything outside its own scratch folder.

#include "app/scratch.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/foreign_lock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A run folder as a killed process left it, with a cut in it.
fs::path leftRun(const fs::path& data, const std::string& name) {
  const fs::path run = data / "scratch" / name;
  fs::create_directories(run / "extract_p1_Ab12Cd");
  testsupport::WriteFile(run / "extract_p1_Ab12Cd" / "part_0.ts", "ts");
  return run;
}

TEST(Scratch, FoldersAreMadeInThisProcesssRunFolderOfTheDataFolder) {
  TempDir dir;
  ScopedEnv data("KIVANDOR_DATA_DIR", (dir / "data").string());
  auto first = app::MakeScratchFolder("transcode_");
  auto second = app::MakeScratchFolder("extract_p1_");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  const fs::path run = fs::path(*first).parent_path();
  EXPECT_EQ(run.parent_path(), dir / "data" / "scratch");
  EXPECT_TRUE(run.filename().string().starts_with("run-")) << run;
  EXPECT_EQ(fs::path(*second).parent_path(), run);
  EXPECT_TRUE(fs::path(*first).filename().string().starts_with("transcode_"));
  for (const fs::path& folder : {dir / "data" / "scratch", run, fs::path(*first)}) {
    EXPECT_EQ(permissionsOf(folder), fs::perms::owner_all) << folder;
  }
  // A temporary folder shared with other programs holds nothing of ours.
  EXPECT_EQ(app::RemoveLeftoverScratchFolders(), 0);
  EXPECT_TRUE(fs::is_directory(*first));
}

TEST(Scratch, TheSweepTakesOnlyWhatNoRunningProcessHolds) {
  TempDir dir;
  const fs::path mine = dir / "mine";
  const fs::path other = dir / "other";
  // Another instance of its own data folder is cutting; it made its run
  // folder before this one started.
  const fs::path otherRun = other / "scratch" / "run-Oth3r1";
  fs::create_directories(otherRun / "extract_p9_Zz9Yy8");
  testsupport::ForeignLock otherInstance(otherRun);

  ScopedEnv data("KIVANDOR_DATA_DIR", mine.string());
  auto ours = app::MakeScratchFolder("extract_p2_");
  ASSERT_TRUE(ours);
  const fs::path ownRun = fs::path(*ours).parent_path();
  // Two runs of this data folder were killed; a third instance that shares
  // it is still running; other entries are none of the sweep's business.
  const fs::path killed = leftRun(mine, "run-K1ll3d");
  const fs::path crashed = leftRun(mine, "run-Cr4sh3");
  const fs::path sharing = leftRun(mine, "run-Sh4r3d");
  testsupport::ForeignLock sharingInstance(sharing);
  testsupport::WriteFile(mine / "scratch" / "run-file", "not a folder");
  fs::create_directories(dir / "elsewhere" / "kept");
  fs::create_directory_symlink(dir / "elsewhere", mine / "scratch" / "run-link");
  fs::create_directories(mine / "scratch" / "notes");

  EXPECT_EQ(app::RemoveLeftoverScratchFolders(), 2);
  EXPECT_EQ(namesIn(mine / "scratch"), (std::set<std::string>{ownRun.filename().string(), "run-Sh4r3d", "run-file",
                                                               "run-link", "notes"}));
  EXPECT_TRUE(fs::is_directory(*ours));
  EXPECT_TRUE(fs::is_directory(sharing / "extract_p1_Ab12Cd"));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "kept"));
  EXPECT_TRUE(fs::is_directory(otherRun / "extract_p9_Zz9Yy8"));

  // The other instance's start-up sweep leaves this process's run alone,
  // and its own running cut too.
  {
    ScopedEnv otherData("KIVANDOR_DATA_DIR", other.string());
    leftRun(other, "run-0ld0ne");
    EXPECT_EQ(app::RemoveLeftoverScratchFolders(), 1);
    EXPECT_TRUE(fs::is_directory(otherRun / "extract_p9_Zz9Yy8"));
  }
  EXPECT_TRUE(fs::is_directory(*ours));

  // Once the sharing instance is gone, its run is a leftover like any.
  sharingInstance.Kill();
  EXPECT_EQ(app::RemoveLeftoverScratchFolders(), 1);
  EXPECT_FALSE(fs::exists(sharing));
  EXPECT_TRUE(fs::is_directory(*ours));
}

}  // namespace
