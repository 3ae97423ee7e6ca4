/*
 * Checks the file-based credential store. A write replaces the earlier one and reads back user and
 * secret byte for byte, in a 0700 folder with one 0600 file per target. The tests also cover the
 * secret length limit, missing targets, deletion, and target names that look like paths, which
 * must stay inside the folder.
 */
#include "platform/credentials.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode, not its target's; only the permission bits are kept.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

struct CredentialsTest : ::testing::Test {
  testsupport::TempDir temp;
  // Two levels below the temporary folder, so the first write has to create both folders.
  std::string folder = (temp / "data" / "credentials").string();
};

TEST_F(CredentialsTest, WriteReplacesAndReadsBackInPrivateFiles) {
  const std::string target = "Kivandor Recorder:5c0e7f1a-0000-4000-8000-000000000001";
  ASSERT_TRUE(platform::WriteCredential(folder, target, {"first user", "secret-1"}));
  // The explicit length keeps the embedded NUL and the byte after it, which a plain literal would
  // cut at the NUL.
  std::string binary("line\nbreak\0zero\xff", 16);
  ASSERT_TRUE(platform::WriteCredential(folder, target, {"user\nwith newline", binary}));

  auto read = platform::ReadCredential(folder, target);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->userName, "user\nwith newline");
  EXPECT_EQ(read->secret, binary);

  EXPECT_EQ(modeOf(folder), 0700u);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(files, 1u) << "one file per target, no leftovers of the replacing write";
}

TEST_F(CredentialsTest, AFolderOpenToOthersIsMadePrivateOnWrite) {
  fs::create_directories(folder);
  // Gives the folder mode 0777 before the write.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(platform::WriteCredential(folder, "t", {"u", "s"}));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(CredentialsTest, SecretLimitKeepsTheStoredCredential) {
  // A secret of exactly the limit is stored; one byte more is refused, and the earlier secret
  // stays.
  ASSERT_TRUE(platform::WriteCredential(folder, "t", {"u", std::string(platform::kMaxCredentialSecret, 'a')}));
  auto tooLong = platform::WriteCredential(folder, "t", {"u", std::string(platform::kMaxCredentialSecret + 1, 'b')});
  EXPECT_FALSE(tooLong);
  auto read = platform::ReadCredential(folder, "t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secret, std::string(platform::kMaxCredentialSecret, 'a'));
}

TEST_F(CredentialsTest, AbsentTargetsAndDeletion) {
  auto missing = platform::ReadCredential(folder, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::kCredentialNotFound));
  EXPECT_FALSE(platform::DeleteCredential(folder, "nobody"));

  ASSERT_TRUE(platform::WriteCredential(folder, "t", {"u", "s"}));
  ASSERT_TRUE(platform::DeleteCredential(folder, "t"));
  EXPECT_TRUE(platform::ReadCredential(folder, "t").error().Is(platform::kCredentialNotFound));
  // An empty target is refused.
  EXPECT_FALSE(platform::WriteCredential(folder, "", {"u", "s"}));
}

TEST_F(CredentialsTest, TargetNamesNeverLeaveTheFolder) {
  // Dot names, separators and a newline each get a file of their own inside the folder, and each
  // reads back its own secret.
  const std::string targets[] = {"..", ".", "../escape", "a/b", "/etc/passwd", "x\ny"};
  for (const auto& target : targets) {
    ASSERT_TRUE(platform::WriteCredential(folder, target, {"u", target})) << target;
  }
  for (const auto& target : targets) {
    auto read = platform::ReadCredential(folder, target);
    ASSERT_TRUE(read) << target;
    EXPECT_EQ(read->secret, target);
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
  EXPECT_EQ(files, std::size(targets));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "data"), fs::directory_iterator{}), 1)
      << "nothing written beside the credential folder";
}

}  // namespace
