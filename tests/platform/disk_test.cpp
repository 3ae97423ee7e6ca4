#include "platform/disk.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Case {
  std::string name;
  std::string path;
  std::string found;  // "" when it fails
  std::string error;  // of a failure
};

// The cases whose outcome differs from what they expect, one line each.
std::string mismatches(const std::vector<Case>& cases) {
  std::string lines;
  for (const Case& c : cases) {
    const auto found = platform::NearestExistingFolder(c.path);
    const std::string got = found ? "found " + *found : "error " + found.error().message();
    const std::string wanted = c.found.empty() ? "error " + c.error : "found " + c.found;
    if (got != wanted) lines += c.name + ": got \"" + got + "\", wanted \"" + wanted + "\"\n";
  }
  return lines;
}

// Only names that do not exist are passed over: a link to nothing, a loop
// of links or a file on the way is no place a folder could be made, and is
// named with what is wrong with it.
TEST(NearestExistingFolder, PassesOverMissingNamesOnly) {
  testsupport::TempDir temp;
  const fs::path root = temp.path();
  fs::create_directories(root / "videos");
  fs::create_symlink(root / "videos", root / "linked");
  fs::create_symlink(root / "unmounted" / "videos", root / "gone");
  fs::create_symlink(root / "loop", root / "loop");
  testsupport::WriteFile(root / "file", "not a folder");
  const std::string r = root.string();
  const std::vector<Case> cases = {
      {"a folder", r + "/videos", r + "/videos", ""},
      {"a folder, written with a separator at its end", r + "/videos/", r + "/videos", ""},
      {"missing, with a missing parent", r + "/new/videos", r, ""},
      {"missing, in a link to a folder", r + "/linked/2026/05", r + "/linked", ""},
      {"a link to nothing", r + "/gone", "", r + "/gone is a link to " + r + "/unmounted/videos, which does not exist"},
      {"below a link to nothing", r + "/gone/2026", "",
       r + "/gone is a link to " + r + "/unmounted/videos, which does not exist"},
      {"below a loop of links", r + "/loop/videos", "", r + "/loop is a link that leads round in a loop"},
      {"below a file", r + "/file/videos", "", r + "/file is not a folder"},
  };
  EXPECT_EQ(mismatches(cases), "");

  const auto working = platform::NearestExistingFolder("");
  ASSERT_TRUE(working) << working.error().message();
  EXPECT_EQ(*working, fs::current_path().string());
}

// A folder this user cannot enter is no place to walk past either. Root
// enters any folder, so the cases run as nobody, in a process of its own.
TEST(NearestExistingFolder, AFolderThatCannotBeEnteredIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir temp;
  const fs::path root = temp.path();
  // Nobody may pass through the test's own folders above the cases.
  for (fs::path folder = root; folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    if ((info.st_mode & S_IXOTH) != 0) break;
    ASSERT_EQ(::chmod(folder.c_str(), (info.st_mode & 07777) | S_IXGRP | S_IXOTH), 0) << folder;
  }
  fs::create_directories(root / "locked" / "videos");
  fs::create_directories(root / "open");
  fs::permissions(root / "locked", fs::perms::none);
  fs::create_symlink("locked/videos", root / "through");
  const std::string r = root.string();
  const std::string locked = r + "/locked cannot be entered: Permission denied";
  const std::vector<Case> cases = {
      {"missing, in a folder that can be entered", r + "/open/videos", r + "/open", ""},
      {"a folder that cannot be entered", r + "/locked", "", locked},
      {"below it", r + "/locked/videos/2026", "", locked},
      {"a link into it", r + "/through", "",
       r + "/through is a link to locked/videos, which cannot be reached: Permission denied"},
  };
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
          std::fputs("could not become nobody\n", stderr);
          std::_Exit(2);
        }
        const std::string wrong = mismatches(cases);
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  fs::permissions(root / "locked", fs::perms::owner_all);
}

}  // namespace
