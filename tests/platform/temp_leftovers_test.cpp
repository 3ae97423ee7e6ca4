// Folders an interrupted run left in the temporary folder are removed at the
// next start; nothing else there is touched.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(TempLeftovers, OnlyOurFoldersWithThePrefixGo) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere / "kept");
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"extract_pv1_AbC123", true},  // a folder with its files
      {"extract_", true},
      {"extract_file", false},       // a file, not a folder
      {"extract_link", false},       // a link to a folder elsewhere
      {"my_extract_x", false},
      {"kivandor-hwprobeQ1w2e3", false},
  };
  fs::create_directories(dir / "extract_pv1_AbC123" / "parts");
  testsupport::WriteFile(dir / "extract_pv1_AbC123" / "parts" / "0.ts", "ts");
  fs::create_directories(dir / "extract_");
  testsupport::WriteFile(dir / "extract_file", "x");
  fs::create_directory_symlink(elsewhere, dir / "extract_link");
  fs::create_directories(dir / "my_extract_x");
  fs::create_directories(dir / "kivandor-hwprobeQ1w2e3");

  EXPECT_EQ(platform::RemoveLeftoverTempDirs("extract_"), 2);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  EXPECT_EQ(platform::RemoveLeftoverTempDirs("kivandor-hwprobe"), 1);
  EXPECT_EQ(platform::RemoveLeftoverTempDirs("extract_"), 0);
}

}  // namespace
