/*
 * Tests of where the local version is read from, of GET /api/version, which compares it with the
 * release manifest and keeps the answer for an hour, and of update::IsOlderVersion. Each case
 * builds a new UpdateWorld, whose constructor clears the cached version answer.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "update/local_version.h"
#include "update/release_manifest.h"
#include "update_world.h"

namespace {

namespace fs = std::filesystem;
using updatetest::UpdateWorld;

// Returns only the body; the status code is not checked.
std::string get(const UpdateWorld& world, const std::string& target) {
  return testsupport::Request(world.port(), "GET", target).body;
}

// The search order is work/version.txt, work/dist/version.txt, then version.txt in the working
// folder's parent.
TEST(LocalVersion, TheFirstFileThatCanBeRead) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below the working folder's parent
    std::string version;
  } cases[] = {
      {"version.txt with a line feed", {{"work/version.txt", "1.4.2\n"}}, "1.4.2"},
      {"version.txt first", {{"work/version.txt", "1.4.2"}, {"work/dist/version.txt", "9"}}, "1.4.2"},
      {"dist/version.txt", {{"work/dist/version.txt", " 2.0.0 "}, {"version.txt", "9"}}, "2.0.0"},
      {"../version.txt", {{"version.txt", "v3\r\n"}}, "v3"},
      {"an empty file", {{"work/version.txt", ""}, {"version.txt", "9"}}, ""},
      {"none", {}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorld world;
    for (const auto& [path, content] : c.files) {
      // Nested paths such as work/dist need their folder created first.
      fs::create_directories((world.root() / path).parent_path());
      testsupport::WriteFile(world.root() / path, content);
    }
    EXPECT_EQ(update::localVersion(), c.version);
  }
}

TEST(VersionRoute, OnlyTheLocalVersionAsksNothing) {
  UpdateWorld world;
  world.setLocalVersion("1.2.3\n");
  world.releases().SetManifest(fakes::ReleaseManifest("1.3.0", "linux", "https://x.test/a.zip", std::string(64, 'a')));
  // local=true answers from version.txt alone, trimmed, without asking the release server.
  EXPECT_EQ(get(world, "/api/version?local=true"), R"({"code":"SUCCESS","data":{"local":"1.2.3"},"message":null})"
                                                   "\n");
  EXPECT_EQ(world.releases().requests(fakes::ReleaseServer::kManifestPath), 0);
  // "True" is not "true": the manifest is read, and nothing was cached before.
  EXPECT_EQ(get(world, "/api/version?local=True"),
            R"({"code":"SUCCESS","data":{"local":"1.2.3","remote":"1.3.0","update":true},"message":null})"
            "\n");
  // The manifest request identifies itself with this User-Agent.
  EXPECT_EQ(world.releases().lastUserAgent(), "Kivandor-App");
}

TEST(VersionRoute, TheAnswerIsKeptForAnHour) {
  const struct {
    const char* what;
    std::string manifest;  // empty: none published
    std::string data;
  } cases[] = {
      {"a newer release", fakes::ReleaseManifest(" 1.3.0\n", "linux", "https://x.test/a", ""),
       R"({"local":"1.2.3","remote":"1.3.0","update":true})"},
      {"the same release", fakes::ReleaseManifest("1.2.3", "linux", "https://x.test/a", ""),
       R"({"local":"1.2.3","remote":"1.2.3","update":false})"},
      {"an older release", fakes::ReleaseManifest("1.1.9", "linux", "https://x.test/a", ""),
       R"({"local":"1.2.3","remote":"1.1.9","update":false})"},
      {"no manifest", "", R"({"local":"1.2.3","remote":"unknown","update":false})"},
      {"no version", R"({"platforms":{}})", R"({"local":"1.2.3","remote":"unknown","update":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorld world;
    world.setLocalVersion("1.2.3");
    if (!c.manifest.empty()) world.releases().SetManifest(c.manifest);
    const std::string expected = R"({"code":"SUCCESS","data":)" + c.data +
                                 R"(,"message":null})"
                                 "\n";
    EXPECT_EQ(get(world, "/api/version"), expected);
    // Later answers come from memory, whatever the server says now.
    world.releases().SetManifest(fakes::ReleaseManifest("7.0.0", "linux", "https://x.test/a", ""));
    world.setLocalVersion("5.0.0");
    EXPECT_EQ(get(world, "/api/version"), expected);
    // Only the first request reached the release server, even though the second found different
    // versions.
    EXPECT_EQ(world.releases().requests(fakes::ReleaseServer::kManifestPath), 1);
  }
}

TEST(ReleaseVersions, OlderIsReadFromTheNumbers) {
  const struct {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"1.2.3", "1.2.4", true},       {"1.2.4", "1.2.3", false}, {"1.9", "1.10", true},
      {"v1.10.0", "1.9.9", false},    {"1.2", "1.2.0", false},   {"1.2.0", "1.2.1", true},
      {"2.0.0-beta", "2.0.0", false}, {"V2", "v3", true},        {"unknown", "1.0.0", false},
      {"1.0.0", "unknown", false},    {"", "1.0", false},        {"1.2.3", "1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(update::IsOlderVersion(c.a, c.b), c.older);
  }
}

}  // namespace
