/*
 * Tests archive::UnpackTree by building an archive from listed entries in a temporary folder,
 * unpacking it into the install folder beside it, and checking what ended up on disk. The
 * fixture's unpack helper writes every archive to the same update.zip path and then unpacks it
 * with only the archive path and target folder set. Tests that need a byte cap or a named format
 * call UnpackTree themselves. Modes are read back with lstat, so a symbolic link is judged as
 * itself and not as its target.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/unpack.h"
#include "support/archive_writer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ArchiveEntry;
using Kind = testsupport::ArchiveEntry::Kind;

// Gives the permission bits plus setuid, setgid and sticky of the path itself, since lstat does
// not follow a link; a path that cannot be read gives 0, which fails any expected nonzero mode
// instead of crashing.
mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class TreeUnpackTest : public testing::Test {
 protected:
  fs::path archive() const { return dir_ / "update.zip"; }
  fs::path install() const { return dir_ / "install"; }

  // Each call overwrites update.zip with the given entries (zip unless a format is named) and
  // leaves maxBytes and format unset in the UnpackTree options.
  base::Status unpack(const std::vector<ArchiveEntry>& entries, const std::string& format = "zip") {
    testsupport::WriteArchiveEntries(archive(), format, entries);
    return archive::UnpackTree({.archivePath = archive().string(), .folder = install().string()});
  }

  testsupport::TempDir dir_;
};

// Ordinary modes are kept as written, the setuid bit of 04755 is dropped to leave 0755, and the
// backslash in a zip name becomes a separator, so bin\tool lands as bin/tool.
TEST_F(TreeUnpackTest, PlacesFoldersAndFilesWithTheirModes) {
  fs::create_directories(install());
  ASSERT_TRUE(unpack({
      {.name = "Kivandor", .content = "main program", .mode = 0755},
      {.name = "assets/", .mode = 0700, .kind = Kind::Folder},
      {.name = "assets/quit.png", .content = "png", .mode = 0644},
      {.name = "deep/er/notes.txt", .content = "private", .mode = 0600},
      {.name = "bin\\tool", .content = "from a Windows archive", .mode = 0750},
      {.name = "setuid", .content = "x", .mode = 04755},
  }));
  const struct {
    const char* path;
    std::string content;
    mode_t mode;
  } expected[] = {
      {"Kivandor", "main program", 0755},
      {"assets/quit.png", "png", 0644},
      {"deep/er/notes.txt", "private", 0600},
      {"bin/tool", "from a Windows archive", 0750},
      {"setuid", "x", 0755},
  };
  // Each file is checked for both its bytes and its exact mode; folders are checked apart below
  // because their entry modes are not honoured.
  for (const auto& file : expected) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(testsupport::ReadFile(install() / file.path), file.content);
    EXPECT_EQ(permissionsOf(install() / file.path), file.mode);
  }
  // Folders are made 0755 whatever the entry says; so are the parents made
  // for a file.
  EXPECT_EQ(permissionsOf(install() / "assets"), 0755u);
  // deep/er had no folder entry of its own and was made only as a parent of notes.txt, yet it
  // still gets 0755.
  EXPECT_EQ(permissionsOf(install() / "deep" / "er"), 0755u);
  EXPECT_EQ(permissionsOf(install() / "bin"), 0755u);
}

// install is not created beforehand, so UnpackTree must make it; a pax archive rooted at ./ must
// be accepted, unlike the bare "." entry refused in a later test.
TEST_F(TreeUnpackTest, CreatesTheFolderWhenMissingAndAcceptsATarOfDot) {
  ASSERT_TRUE(unpack(
      {{.name = "./", .mode = 0755, .kind = Kind::Folder}, {.name = "./version.json", .content = "{}", .mode = 0644}},
      "pax"));
  EXPECT_EQ(testsupport::ReadFile(install() / "version.json"), "{}");
}

// A symbolic link to a file outside install and an open stream on the old program show that
// unpacking puts a new file under the name instead of writing into the existing one.
TEST_F(TreeUnpackTest, ReplacesFilesWithoutWritingThroughThem) {
  fs::create_directories(install());
  testsupport::WriteFile(dir_ / "outside.txt", "untouched");
  fs::create_symlink(dir_ / "outside.txt", install() / "linked");
  testsupport::WriteFile(install() / "Kivandor", "old program");
  // A process running the old program keeps reading its own bytes.
  std::ifstream running(install() / "Kivandor");

  ASSERT_TRUE(
      unpack({{.name = "linked", .content = "new"}, {.name = "Kivandor", .content = "new program", .mode = 0755}}));

  // outside.txt unchanged means the new content did not go through the link, and the next check
  // shows the link itself was replaced by a regular file.
  EXPECT_EQ(testsupport::ReadFile(dir_ / "outside.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(install() / "linked"));
  EXPECT_EQ(testsupport::ReadFile(install() / "linked"), "new");
  EXPECT_EQ(testsupport::ReadFile(install() / "Kivandor"), "new program");
  // The stream was opened before unpacking, so reading the old text proves the old file was
  // replaced rather than truncated in place.
  std::string old;
  std::getline(running, old);
  EXPECT_EQ(old, "old program");
}

// The first entry that may not be placed stops the unpacking: what came
// before it stays, nothing after it is written, nothing lands outside.
TEST_F(TreeUnpackTest, StopsAtAnEntryThatMayNotBePlaced) {
  // Each bad entry sits between first.txt and last.txt, so one run shows that earlier work is kept
  // and later entries are never reached.
  const struct {
    ArchiveEntry entry;
    std::string format;
    std::string error;
  } cases[] = {
      {{.name = "../evil", .content = "x"}, "zip", R"(invalid archive path "../evil")"},
      {{.name = "a/../../evil", .content = "x"}, "zip", R"(invalid archive path "a/../../evil")"},
      // The zip reader already turns a Windows archive's "\" into "/"; a tar
      // keeps the name as it was written.
      {{.name = "..\\evil", .content = "x"}, "zip", R"(invalid archive path "../evil")"},
      {{.name = "..\\evil", .content = "x"}, "pax", R"(invalid archive path "..\\evil")"},
      {{.name = "a\\..\\..\\evil", .content = "x"}, "pax", R"(invalid archive path "a\\..\\..\\evil")"},
      {{.name = "../install-evil/x", .content = "x"}, "zip", R"(invalid archive path "../install-evil/x")"},
      {{.name = ".", .content = "x"}, "pax", R"(invalid archive path ".")"},
      {{.name = "link", .kind = Kind::Symlink, .linkTarget = "/etc/passwd"},
       "zip",
       R"(archive entry "link" is a symbolic link)"},
      {{.name = "inside", .kind = Kind::Symlink, .linkTarget = "first.txt"},
       "pax",
       R"(archive entry "inside" is a symbolic link)"},
      {{.name = "hard", .kind = Kind::Hardlink, .linkTarget = "first.txt"},
       "pax",
       R"(archive entry "hard" is a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    // The whole temp folder is wiped each round, so the archive, install and any stray evil path
    // come from this case alone.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const base::Status unpacked =
        unpack({{.name = "first.txt", .content = "first"}, c.entry, {.name = "last.txt", .content = "last"}}, c.format);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(), c.error);
    EXPECT_EQ(testsupport::ReadFile(install() / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(install() / "last.txt"));
    // For link entries, symlink_status catches even a dangling link of that name, which exists()
    // on its target would miss.
    if (c.entry.kind != Kind::File) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(install() / c.entry.name)));
    }
    // These are the spots beside install that a ../ name would reach; install-evil also shows that
    // sharing the prefix "install" does not count as being inside it.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "install-evil"));
  }
}

// What is already in the folder cannot lead the files out of it either.
TEST_F(TreeUnpackTest, AFolderOnTheWayThatIsALinkStopsTheUnpacking) {
  fs::create_directories(install());
  fs::create_directories(dir_ / "elsewhere");
  // install/assets already exists as a link to a folder outside, and writing assets/quit.png must
  // not follow it.
  fs::create_directory_symlink(dir_ / "elsewhere", install() / "assets");
  const base::Status unpacked = unpack({{.name = "assets/quit.png", .content = "png"}});
  ASSERT_FALSE(unpacked);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(TreeUnpackTest, StopsOnceTheFilesPassTheSizeCap) {
  testsupport::WriteArchiveEntries(archive(), "zip",
                                   {{.name = "small", .content = std::string(600, 'a')},
                                    {.name = "large", .content = std::string(600, 'b')},
                                    {.name = "after", .content = "c"}});
  // With a cap of 1000, small's 600 bytes fit, but large would bring the total to 1200, so
  // unpacking stops at large and after is never reached.
  const base::Status unpacked =
      archive::UnpackTree({.archivePath = archive().string(), .folder = install().string(), .maxBytes = 1000});
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message(), "archive unpacks to more than 1000 bytes");
  EXPECT_EQ(testsupport::ReadFile(install() / "small"), std::string(600, 'a'));
  EXPECT_FALSE(fs::exists(install() / "large"));
  EXPECT_FALSE(fs::exists(install() / "after"));
}

TEST_F(TreeUnpackTest, ANamedFormatReadsOnlyArchivesOfThatKind) {
  testsupport::WriteArchiveEntries(archive(), "zip", {{.name = "file", .content = "x"}});
  // The same zip, named as tar.gz or as 7z, is refused and writes nothing; only the matching name
  // "zip" unpacks it.
  for (const char* format : {"tar.gz", "7z"}) {
    SCOPED_TRACE(format);
    EXPECT_FALSE(
        archive::UnpackTree({.archivePath = archive().string(), .folder = install().string(), .format = format}));
  }
  EXPECT_FALSE(fs::exists(install() / "file"));
  EXPECT_TRUE(archive::UnpackTree({.archivePath = archive().string(), .folder = install().string(), .format = "zip"}));
  EXPECT_EQ(testsupport::ReadFile(install() / "file"), "x");
}

TEST_F(TreeUnpackTest, TakesAnAbsoluteNameBelowTheFolder) {
  // A leading slash is not taken as the filesystem root: the file lands under install/etc.
  ASSERT_TRUE(unpack({{.name = "/etc/kivandor.conf", .content = "inside"}}, "pax"));
  EXPECT_EQ(testsupport::ReadFile(install() / "etc" / "kivandor.conf"), "inside");
}

TEST_F(TreeUnpackTest, AnUnreadableArchiveIsAnError) {
  testsupport::WriteFile(archive(), "not an archive at all");
  // Bytes that are no archive and a path that does not exist both give an error.
  EXPECT_FALSE(archive::UnpackTree({.archivePath = archive().string(), .folder = install().string()}));
  EXPECT_FALSE(archive::UnpackTree({.archivePath = (dir_ / "missing.zip").string(), .folder = install().string()}));
}

}  // namespace
