#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(IsPathInside, ComponentsOfCanonicalFormsDecide) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data" / "v" / "2024");
  fs::create_directories(root / "data" / "v2");
  fs::create_directories(root / "outside");
  testsupport::WriteFile(root / "data" / "v" / "clip.mp4", "x");
  testsupport::WriteFile(root / "outside" / "secret.txt", "x");
  fs::create_symlink(root / "outside", root / "data" / "v" / "link-out");
  fs::create_symlink(root / "outside" / "secret.txt", root / "data" / "v" / "secret-link.txt");
  fs::create_symlink(root / "data" / "v", root / "v-alias");

  const std::string v = (root / "data" / "v").string();
  struct Case {
    std::string path;
    std::string folder;
    bool inside;
  };
  const Case cases[] = {
      {v + "/clip.mp4", v, true},
      {v + "/2024/not-yet-written.mp4", v, true},   // need not exist
      {v + "/new/deeper/file.mp4", v, true},
      {v + "/clip.mp4", v + "/", true},              // a trailing separator on the folder
      {v + "/./2024/../clip.mp4", v, true},
      {(root / "data" / "v2" / "x.mp4").string(), v, false},  // a common text prefix is not enough
      {(root / "data" / "v2").string(), v, false},
      {v, v, false},                                 // the folder itself
      {v + "/", v, false},
      {v + "/../v2/x.mp4", v, false},
      {v + "/2024/../../outside/secret.txt", v, false},
      {v + "/missing/../../outside/secret.txt", v, false},  // ".." after a part that does not exist
      {v + "/link-out/secret.txt", v, false},        // a link inside that points out
      {v + "/secret-link.txt", v, false},
      {(root / "v-alias" / "clip.mp4").string(), v, true},  // a link to the folder leads in
      {v + "/clip.mp4", (root / "v-alias").string(), true},  // and the folder may be a link
      {"", v, false},
      {v + "/clip.mp4", "", false},
      {"/etc/passwd", "/", true},
      {"/", "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsPathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

}  // namespace
