// A file on its way to its name: the name appears only when the file is
// whole, a writer that gives up (or is killed) leaves the earlier file of
// that name as it was, and what a killed writer left is swept while the
// files of living writers, of this process or another, stay. A producer's
// work folder beside its output follows the same rule.

#include "base/partial_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_replace.h"
#include "support/foreign_lock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PartialFile, TheNameAppearsOnlyWhenTheFileIsWhole) {
  testsupport::TempDir dir;
  const fs::path target = dir / "clip.mp4";
  testsupport::WriteFile(target, "earlier");

  auto file = base::PartialFile::Beside(target.string());
  ASSERT_TRUE(file) << file.error().message();
  const std::string partialName = fs::path(file->path()).filename().string();
  EXPECT_TRUE(partialName.starts_with(".clip.mp4.partial-")) << partialName;
  EXPECT_TRUE(base::IsPartialFileName(partialName));
  EXPECT_EQ(fs::path(file->path()).parent_path(), dir.path());
  ASSERT_TRUE(file->Write("new "));
  // A program that opens the partial name itself, as FFmpeg does.
  testsupport::WriteFile(file->path(), "new content");
  EXPECT_EQ(testsupport::ReadFile(target), "earlier");

  ASSERT_TRUE(file->Commit(0640));
  EXPECT_EQ(testsupport::ReadFile(target), "new content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"clip.mp4"});
}

TEST(PartialFile, AWriterThatGivesUpLeavesTheEarlierFile) {
  testsupport::TempDir dir;
  const fs::path target = dir / "sound.wav";
  testsupport::WriteFile(target, "earlier");
  {
    auto file = base::PartialFile::Beside(target.string());
    ASSERT_TRUE(file);
    testsupport::WriteFile(file->path(), "half");
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sound.wav"});
  EXPECT_EQ(testsupport::ReadFile(target), "earlier");

  // Kept when it must not be replaced.
  auto file = base::PartialFile::Beside(target.string());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("later"));
  EXPECT_FALSE(file->CommitIfAbsent());
  EXPECT_EQ(testsupport::ReadFile(target), "earlier");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sound.wav"});

  ASSERT_TRUE(base::ReplaceFileContent(target.string(), "replaced", 0600));
  EXPECT_EQ(testsupport::ReadFile(target), "replaced");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sound.wav"});
}

TEST(PartialFile, NamesOfTheRule) {
  struct Case {
    std::string name;
    bool partial;
  };
  const Case cases[] = {
      {".a.mp4.partial-Ab12Cd", true},     {".a.partial-xxxxxx", true},  {"a.mp4.partial-Ab12Cd", false},
      {".a.mp4.partial-Ab12C", false},     {".a.mp4.partial-", false},   {".partial-Ab12Cd", false},
      {".a.mp4.partial-Ab12Cd.mp4", false}, {"a.mp4", false},            {".hidden.mp4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::IsPartialFileName(c.name), c.partial) << c.name;
}

TEST(PartialFile, AWorkFolderIsHiddenBesideItsOutputAndGoesWithAllItHolds) {
  testsupport::TempDir dir;
  const fs::path target = dir / "clip.mp4";
  {
    auto work = base::WorkFolder::Beside(target.string());
    ASSERT_TRUE(work) << work.error().message();
    const std::string name = fs::path(work->path()).filename().string();
    EXPECT_TRUE(name.starts_with(".clip.mp4.partial-")) << name;
    EXPECT_TRUE(base::IsPartialFileName(name));
    EXPECT_EQ(fs::path(work->path()).parent_path(), dir.path());
    EXPECT_EQ(fs::status(work->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    testsupport::WriteFile(fs::path(work->path()) / "part_0.ts", "part");
    testsupport::WriteFile(fs::path(work->path()) / "inner" / "list.txt", "list");
    // Held while it works: a sweep leaves it.
    EXPECT_TRUE(base::PartialFileInUse(target.string()));
    EXPECT_EQ(base::RemoveAbandonedPartialFiles(dir.path().string()), 0);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});

  // Kept to be looked at: there until the next sweep.
  auto kept = base::WorkFolder::Beside(target.string());
  ASSERT_TRUE(kept);
  const fs::path keptPath = kept->path();
  testsupport::WriteFile(keptPath / "part_0.ts", "part");
  kept->Keep();
  EXPECT_TRUE(fs::exists(keptPath / "part_0.ts"));
  EXPECT_FALSE(base::PartialFileInUse(target.string()));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(PartialFile, TheSweepTakesWhatNoLivingWriterHolds) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path();
  // A writer of this process, and one of another process that lives on.
  auto ours = base::PartialFile::Beside((folder / "a.mp4").string());
  ASSERT_TRUE(ours);
  const fs::path theirs = folder / ".b.mp4.partial-Q1w2E3";
  testsupport::WriteFile(theirs, "their half");
  testsupport::ForeignLock foreign(theirs);
  // What killed writers left, and files of other kinds.
  testsupport::WriteFile(folder / ".c.mp4.partial-Zx9Yw8", "left");
  testsupport::ForeignLock killed(folder / ".d.wav.partial-aaaaaa");
  killed.Kill();
  testsupport::WriteFile(folder / "e.mp4", "a video");
  testsupport::WriteFile(folder / ".e.mp4.partial-short", "not of the rule");
  // Work folders: ours, one of another process, and one a killed run left.
  auto ourFolder = base::WorkFolder::Beside((folder / "g.mp4").string());
  ASSERT_TRUE(ourFolder);
  fs::create_directory(folder / ".h.mp4.partial-Fo1der");
  testsupport::ForeignLock theirFolder(folder / ".h.mp4.partial-Fo1der");
  testsupport::WriteFile(folder / ".f.partial-Folder" / "part_0.ts", "left");
  fs::create_directory(folder / "kept.partial-Folder");

  EXPECT_EQ(base::RemoveAbandonedPartialFiles(folder.string()), 3);
  const std::set<std::string> kept = {fs::path(ours->path()).filename().string(),
                                      ".b.mp4.partial-Q1w2E3",
                                      "e.mp4",
                                      ".e.mp4.partial-short",
                                      fs::path(ourFolder->path()).filename().string(),
                                      ".h.mp4.partial-Fo1der",
                                      "kept.partial-Folder"};
  const std::vector<std::string> left = namesIn(folder);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), kept);

  // Asked for one name: in use while its writer lives, swept after.
  std::vector<std::string> told;
  const auto tell = [&](const std::string& path) { told.push_back(path); };
  EXPECT_TRUE(base::PartialFileInUse((folder / "b.mp4").string(), tell));
  EXPECT_TRUE(told.empty());
  foreign.Kill();
  EXPECT_FALSE(base::PartialFileInUse((folder / "b.mp4").string(), tell));
  EXPECT_EQ(told, std::vector<std::string>{theirs.string()});
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(base::PartialFileInUse((folder / "a.mp4").string()));
  EXPECT_FALSE(base::PartialFileInUse((folder / "e.mp4").string()));
}

}  // namespace
