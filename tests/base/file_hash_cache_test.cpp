// The remembered file hash: it is read again only when the file's size or
// modification time changed.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/temp_dir.h"

namespace {

void setModified(const std::filesystem::path& path, time_t seconds) {
  const timespec at{seconds, 0};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileHashCache, AFileIsReadAgainOnlyWhenItsSizeOrTimeChanged) {
  testsupport::TempDir dir;
  const auto path = dir / "clip.mp4";
  testsupport::WriteFile(path, "first content");
  setModified(path, 1'700'000'000);
  const std::string first = base::CachedFileXXH64Hex(path.string()).value();
  EXPECT_EQ(first, base::FileXXH64Hex(path.string()).value());

  // Same size, same time: the remembered hash, even though the bytes differ.
  testsupport::WriteFile(path, "other content");
  setModified(path, 1'700'000'000);
  EXPECT_EQ(base::CachedFileXXH64Hex(path.string()).value(), first);

  // A new time, or a new size, reads the file again.
  setModified(path, 1'700'000'001);
  const std::string second = base::CachedFileXXH64Hex(path.string()).value();
  EXPECT_EQ(second, base::FileXXH64Hex(path.string()).value());
  EXPECT_NE(second, first);
  testsupport::WriteFile(path, "longer other content");
  setModified(path, 1'700'000'001);
  EXPECT_EQ(base::CachedFileXXH64Hex(path.string()).value(), base::FileXXH64Hex(path.string()).value());

  std::filesystem::remove(path);
  EXPECT_FALSE(base::CachedFileXXH64Hex(path.string()).has_value());
}

}  // namespace
