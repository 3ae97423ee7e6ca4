/*
 * Tests TempFile, which creates a file readable only by its owner in the folder named by TMPDIR,
 * with the given prefix, six more characters and an optional suffix. The file is deleted when its
 * object is destroyed unless Release was called first, and a failed Create returns a status with
 * the system's error text and leaves created() false.
 */
#include "platform/temp_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(TempFile, APrivateFileInTheTemporaryFolderGoneWithItsObjectUnlessReleased) {
  testsupport::TempDir dir;
  // TMPDIR points at the test folder, so the created files land there and can be checked.
  testsupport::ScopedEnv tmp("TMPDIR", dir.path().string());
  std::string kept;
  std::string dropped;
  {
    platform::TempFile released;
    ASSERT_TRUE(released.Create("upload-", ".tmp"));
    ASSERT_TRUE(released.Write("kept bytes"));
    ASSERT_TRUE(released.Close());
    kept = released.path();
    // After Release, the file is no longer deleted when the object is destroyed, so it outlives
    // the inner scope.
    released.Release();

    platform::TempFile file;
    EXPECT_FALSE(file.created());
    ASSERT_TRUE(file.Create("kivandor-upload-"));
    EXPECT_TRUE(file.created());
    ASSERT_TRUE(file.Write("dropped"));
    dropped = file.path();
    const std::string name = fs::path(dropped).filename().string();
    EXPECT_EQ(fs::path(dropped).parent_path(), dir.path());
    EXPECT_TRUE(name.starts_with("kivandor-upload-")) << name;
    // The name is exactly the prefix plus six characters, for example 16 + 6 = 22 characters here.
    EXPECT_EQ(name.size(), std::string("kivandor-upload-XXXXXX").size());
    struct stat info;
    ASSERT_EQ(::stat(dropped.c_str(), &info), 0);
    // Only the owner may read and write: mode bits 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(fs::path(kept).filename().string().starts_with("upload-"));
  EXPECT_TRUE(kept.ends_with(".tmp"));
  EXPECT_EQ(testsupport::ReadFile(kept), "kept bytes");
  // The file that was not released is deleted when its object goes out of scope.
  EXPECT_FALSE(fs::exists(dropped));
}

TEST(TempFile, AFolderThatCannotBeWrittenIsAnError) {
  testsupport::ScopedEnv tmp("TMPDIR", "/nonexistent-folder-of-kivandor");
  platform::TempFile file;
  const base::Status created = file.Create("upload-");
  ASSERT_FALSE(created);
  // The message is the system's text for a missing folder, with nothing added.
  EXPECT_EQ(created.error().message(), "No such file or directory");
  EXPECT_FALSE(file.created());
}

}  // namespace
