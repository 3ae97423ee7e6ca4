#include "playback/video_playback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "net/url.h"
#include "playback/overlay_layout.h"
#include "playback_world.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playbacktest::PlaybackWorld;

std::string playback(const fs::path& path, const std::string& more = "") {
  return "/api/video/playback?path=" + net::QueryEscape(path.string()) + more;
}

std::string message(const testsupport::HttpResponse& reply) {
  const auto json = api::ParseJSON(reply.body);
  return json && (*json)["message"].is_string() ? (*json)["message"].get<std::string>() : "";
}

TEST(InsetLayout, CornerAndWidthOfTheSecondPicture) {
  const std::vector<std::pair<std::string, playback::Corner>> corners = {{"TOP-RIGHT", {"W-w-10", "10"}},
                                                                      {"tr", {"W-w-10", "10"}},
                                                                      {"topright", {"W-w-10", "10"}},
                                                                      {"bl", {"10", "H-h-10"}},
                                                                      {"Bottom-Left", {"10", "H-h-10"}},
                                                                      {"br", {"W-w-10", "H-h-10"}},
                                                                      {"bottomright", {"W-w-10", "H-h-10"}},
                                                                      {"tl", {"10", "10"}},
                                                                      {"middle", {"10", "10"}},
                                                                      {"", {"10", "10"}}};
  for (const auto& [position, corner] : corners) EXPECT_EQ(playback::insetCorner(position), corner) << position;

  struct Case {
    std::optional<std::string> size;
    std::string width;
    int percent;
  };
  for (const Case& c : std::vector<Case>{{"3", "", 33},
                                         {"2", "", 50},
                                         {"0", "", 30},
                                         {"abc", "", 30},
                                         {"-2", "", 30},
                                         {"1", "", 100},
                                         {std::nullopt, "25", 25},
                                         {std::nullopt, "100", 30},
                                         {std::nullopt, "0", 30},
                                         {std::nullopt, "x", 30},
                                         {std::nullopt, "99", 99},
                                         {"4", "25", 25}}) {
    EXPECT_EQ(playback::insetPercent(c.size, c.width), c.percent) << c.size.value_or("(none)") << " " << c.width;
  }
  EXPECT_EQ(playback::pictureInPictureGraph(25, {"W-w-10", "H-h-10"}),
            "[0:v]tpad=stop_mode=clone:stop=-1[bg];[1:v][bg]scale2ref=w=iw*25/100:h=-2[pip][main];"
            "[main][pip]overlay=x=W-w-10:y=H-h-10:eof_action=repeat");
}

class PlaybackTest : public testing::Test {
 protected:
  PlaybackWorld world_;
};

TEST_F(PlaybackTest, StoredClipIsServedWithByteRangesAndConditionalRequests) {
  const fs::path clip = world_.storage() / "2025" / "03" / "01" / "clip.mp4";
  playbacktest::MakeClip(clip);
  const std::string bytes = testsupport::ReadFile(clip);

  auto whole = world_.Get(playback(clip));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Disposition"), "");

  auto part = world_.Get(playback(clip), {"Range: bytes=100-1099"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-1099/" + std::to_string(bytes.size()));
  EXPECT_EQ(part.body, bytes.substr(100, 1000));

  auto tail = world_.Get(playback(clip), {"Range: bytes=-10"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 10));

  auto beyond = world_.Get(playback(clip), {"Range: bytes=" + std::to_string(bytes.size() + 5) + "-"});
  EXPECT_EQ(beyond.status, 416);

  auto unchanged = world_.Get(playback(clip), {"If-Modified-Since: " + whole.header("Last-Modified")});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
}

TEST_F(PlaybackTest, DownloadOffersTheFileNameQuoted) {
  const fs::path clip = world_.storage() / "say \"hi\".mp4";
  testsupport::WriteFile(clip, "0123456789");
  auto reply = world_.Get(playback(clip, "&download=true"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"say \\\"hi\\\".mp4\"");
  EXPECT_EQ(world_.Get(playback(clip, "&download=TRUE")).header("Content-Disposition"), "");
}

TEST_F(PlaybackTest, OnlyFilesOfTheStorageFolderAreServed) {
  testsupport::WriteFile(world_.storage() / "ok.mp4", "fine");
  testsupport::WriteFile(world_.storage() / ".ok.mp4.partial-Ab12Cd", "private: still being written");
  // A piece of a clip being cut, in the cut's work folder.
  testsupport::WriteFile(world_.storage() / ".ok.mp4.partial-Ef34Gh" / "part_0.ts", "private: a part");
  const fs::path sibling = world_.root() / "videos2" / "other.mp4";  // shares the folder's name as a prefix
  testsupport::WriteFile(sibling, "private");
  testsupport::WriteFile(world_.root() / "secret.mp4", "private");
  fs::create_symlink(world_.root() / "secret.mp4", world_.storage() / "link.mp4");
  fs::create_directories(world_.storage() / "2025");

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/video/playback", 400, "missing path param"},
      {"/api/video/playback?path=", 400, "missing path param"},
      {playback(world_.root() / "secret.mp4"), 404, "file not found"},
      {playback(sibling), 404, "file not found"},
      {playback(world_.storage() / ".." / "secret.mp4"), 404, "file not found"},
      {playback(world_.storage() / "link.mp4"), 404, "file not found"},
      {playback(world_.storage() / "missing.mp4"), 404, "file not found"},
      {playback(world_.storage() / ".ok.mp4.partial-Ab12Cd"), 404, "file not found"},
      {playback(world_.storage() / ".ok.mp4.partial-Ef34Gh" / "part_0.ts"), 404, "file not found"},
      {playback("/etc/passwd"), 404, "file not found"},
      {playback(world_.storage() / "2025"), 400, "path is a directory"},
  };
  for (const Case& c : cases) {
    const auto reply = world_.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(message(reply), c.message) << c.target;
    EXPECT_EQ(reply.body.find("private"), std::string::npos) << c.target;
  }
  EXPECT_EQ(world_.Get(playback(world_.storage() / "2025" / ".." / "ok.mp4")).body, "fine");
}

TEST_F(PlaybackTest, PictureInPictureStreamsOnePlayableVideo) {
  const fs::path main = world_.storage() / "main.MP4";
  const fs::path sub = world_.storage() / "sub.mp4";
  playbacktest::MakeClip(main, {.seconds = 3, .width = 320, .height = 240});
  playbacktest::MakeClip(sub, {.seconds = 1, .width = 160, .height = 120, .audio = false});

  auto reply =
      world_.Get(playback(main, "&sub=" + net::QueryEscape(sub.string()) + "&posistion=br&size=2&download=true"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"main.MP4\"");
  const fs::path out = world_.root() / "streamed.mp4";
  testsupport::WriteFile(out, reply.body);
  const auto probed = playbacktest::Probe(out);
  EXPECT_EQ(probed.width, 320);
  EXPECT_EQ(probed.height, 240);
  EXPECT_TRUE(probed.audio);              // the main's sound
  EXPECT_NEAR(probed.seconds, 3.0, 0.5);  // the longer input's length
  EXPECT_TRUE(testsupport::ChildProcesses("ffmpeg").empty());
}

TEST_F(PlaybackTest, PictureInPictureSourcesFollowTheStorageRule) {
  const fs::path main = world_.storage() / "main.mp4";
  playbacktest::MakeClip(main, {.seconds = 1});
  testsupport::WriteFile(world_.root() / "outside.mp4", "x");
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {playback(world_.root() / "outside.mp4", "&sub=" + net::QueryEscape(main.string())), "main file not found"},
      {playback(main, "&subFilePath=" + net::QueryEscape((world_.root() / "outside.mp4").string())),
       "sub file not found"},
      {playback(main, "&sub=" + net::QueryEscape((world_.storage() / "none.mp4").string())), "sub file not found"},
  };
  for (const Case& c : cases) {
    const auto reply = world_.Get(c.target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(message(reply), c.message);
  }
}

TEST_F(PlaybackTest, OnePictureInPictureAtATimeAndALeavingClientEndsFFmpeg) {
  const fs::path main = world_.storage() / "long.mp4";
  const fs::path sub = world_.storage() / "sub.mp4";
  playbacktest::MakeClip(main, {.seconds = 60, .width = 640, .height = 480, .audio = false, .fps = 25});
  playbacktest::MakeClip(sub, {.seconds = 1, .audio = false});
  const std::string target = playback(main, "&sub=" + net::QueryEscape(sub.string()));

  auto watching = std::make_unique<playbacktest::HeldRequest>(world_.port(), target, true);
  ASSERT_NE(watching->head().find("200 OK"), std::string::npos) << watching->head();
  ASSERT_TRUE(testsupport::Eventually([] { return testsupport::ChildProcesses("ffmpeg").size() == 1; }, 20s));

  const auto second = world_.Get(target);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(message(second), "another combined playback is already in progress, please wait");

  watching->HangUp();
  EXPECT_TRUE(testsupport::Eventually([] { return testsupport::ChildProcesses("ffmpeg").empty(); }, 20s));
  // The slot is free again once the first request has ended.
  std::unique_ptr<playbacktest::HeldRequest> again;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        again = std::make_unique<playbacktest::HeldRequest>(world_.port(), target, true);
        return again->head().find("200 OK") != std::string::npos;
      },
      20s, 200ms));
  again->HangUp();
  EXPECT_TRUE(testsupport::Eventually([] { return testsupport::ChildProcesses("ffmpeg").empty(); }, 20s));
}

}  // namespace
