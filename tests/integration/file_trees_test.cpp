// The static file trees of the real binary: /assets/ and /html/ from its
// working folder, /api/custom-sound/ from the custom sound folder.

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Request;
using testsupport::ServiceProcess;
using testsupport::WriteFile;

constexpr int kPort = ServiceProcess::kPort;
// Text written outside the assets folder; the traversal test checks that no reply body carries it.
const std::string kSecret = "working folder secret";

class FileTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(service_.workDir() / "html" / "notes.txt", "notes");
    // An empty folder, so the listing holds a subfolder entry ending in a slash.
    fs::create_directories(service_.workDir() / "html" / "pages");
    WriteFile(service_.workDir() / "assets" / "sounds" / "beep.wav", "RIFF....WAVE");
    WriteFile(service_.workDir() / "secret.txt", kSecret);
    // A link inside assets that points at secret.txt, one level up and outside the assets folder.
    fs::create_symlink("../secret.txt", service_.workDir() / "assets" / "secret-link");
    // The trees are written before Start, so they already exist when the service comes up.
    ASSERT_TRUE(service_.Start()) << service_.console();
  }
  void TearDown() override {
    if (service_.running()) service_.Stop(SIGKILL);
  }
  ServiceProcess service_;
};

TEST_F(FileTrees, ServesTheWorkingFolderTrees) {
  const auto listing = Request(kPort, "GET", "/html/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  // Entries come as links, one per line, with notes.txt listed before pages/.
  EXPECT_NE(listing.body.find("<a href=\"notes.txt\">notes.txt</a>\n<a href=\"pages/\">pages/</a>\n"),
            std::string::npos)
      << listing.body;

  const auto sound = Request(kPort, "GET", "/assets/sounds/beep.wav");
  EXPECT_EQ(sound.status, 200);
  EXPECT_EQ(sound.header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(sound.body, "RIFF....WAVE");
  EXPECT_FALSE(sound.header("Last-Modified").empty());

  EXPECT_EQ(Request(kPort, "GET", "/assets/sounds/missing.wav").status, 404);
}

TEST_F(FileTrees, TreesAnswerOnlyGetAndHead) {
  // x.mp3 does not exist, yet it still gets 405 rather than 404, so the method is refused before
  // any file is looked up.
  for (const std::string target : {"/assets/sounds/beep.wav", "/html/notes.txt", "/ui/", "/api/custom-sound/x.mp3"}) {
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(method + " " + target);
      const auto reply = Request(kPort, method, target, {}, "payload");
      EXPECT_EQ(reply.status, 405);
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
      EXPECT_EQ(reply.body, "405 method not allowed\n");
    }
  }
  EXPECT_EQ(Request(kPort, "HEAD", "/assets/sounds/beep.wav").status, 200);
}

TEST_F(FileTrees, NothingUnderAssetsLeavesTheAssetsFolder) {
  for (const std::string target : {"/assets/../secret.txt", "/assets/%2e%2e/secret.txt", "/assets/..%2fsecret.txt",
                                   "/assets/sounds/../../secret.txt", "/assets/secret-link"}) {
    SCOPED_TRACE(target);
    const auto reply = Request(kPort, "GET", target);
    // A status of 0 means no reply at all; it is ruled out so that a dropped connection cannot
    // pass the checks below.
    EXPECT_NE(reply.status, 0);
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << reply.body;
  }
  // A path with ".." is sent to its clean form, which no tree claims.
  EXPECT_EQ(Request(kPort, "GET", "/assets/../secret.txt").header("Location"), "/secret.txt");
  // The link is refused rather than followed to its target.
  EXPECT_EQ(Request(kPort, "GET", "/assets/secret-link").status, 403);
}

TEST_F(FileTrees, ACustomSoundWrittenAfterStartIsServedAtOnce) {
  // The custom sound folder sits under the service root, not its working folder.
  const fs::path sounds = service_.root() / "local" / "Kivandor" / "assets" / "sounds";
  // The 404 shows the file is absent at start, so the 200 below proves each request reads the
  // folder instead of a listing made at startup.
  EXPECT_EQ(Request(kPort, "GET", "/api/custom-sound/custom_door.mp3").status, 404);
  WriteFile(sounds / "custom_door.mp3", "ID3 door bell");
  const auto reply = Request(kPort, "GET", "/api/custom-sound/custom_door.mp3");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(reply.body, "ID3 door bell");
}

}  // namespace
