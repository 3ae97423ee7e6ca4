#include "playback/stream_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/json.h"
#include "base/base64.h"
#include "fakes/download_server.h"
#include "fakes/rtsp_source.h"
#include "net/http.h"
#include "net/url.h"
#include "playback_world.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

net::Request requestWithQuery(const std::string& rawQuery) {
  net::Request r;
  r.rawQuery = rawQuery;
  r.target = "/api/stream/check?" + rawQuery;
  return r;
}

TEST(StreamCheckSources, EverythingAfterTheFirstSrcIsTheSourceList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // An address with user information and an unescaped query of two
      // parameters, as the last parameter.
      {"lang=en&src=rtsp://admin:pa%40ss@10.0.0.9/cam?channel=1&subtype=0",
       "rtsp://admin:pa@ss@10.0.0.9/cam?channel=1&subtype=0"},
      {"src=a%2Cb+c", "a,b c"},
      {"src=100%", "100%"},  // an escape that does not decode: the raw text
      {"src=", ""},
      {"other=1", ""},
  };
  for (const auto& [query, sources] : cases) {
    EXPECT_EQ(playback::requestedSources(requestWithQuery(query)), sources) << query;
  }
}

TEST(StreamCheckSources, PredialGoesToTheHostsPortOr554) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://admin:p@ss@10.0.0.9/cam?a=1&b=2", "10.0.0.9:554"},
      {"RTSP://10.0.0.9:8554/live", "10.0.0.9:8554"},
      {"http://cam.local/video.mjpg", "cam.local:554"},  // 554 whatever the scheme
      {"rtmp://10.0.0.9?x", "10.0.0.9:554"},
      {"tcp://10.0.0.9:9000", "10.0.0.9:9000"},
      {"10.0.0.9", "10.0.0.9:554"},
      {"10.0.0.9:80", "10.0.0.9:80"},
      {"rtsp://user@/path", ""},    // no host: no dial
      {"udp://10.0.0.9:1234", ""},  // another scheme
      {"video=USB Camera", ""},     // a device name
      {"/home/u/clip.mp4", ""},     // a path
      {"C:\\clips\\a.mp4", ""},
  };
  for (const auto& [source, address] : cases) EXPECT_EQ(playback::predialAddress(source), address) << source;
}

TEST(StreamCheckSources, NetworkProtocolsOnlyRtspOptionsOnlyForRtspAndTheSocketTimeoutOnlyForNetworkSources) {
  auto has = [](const std::vector<std::string>& args, const std::string& option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  struct Case {
    std::string source;
    bool rtsp;
    bool timeout;
  };
  for (const Case& c : std::vector<Case>{{"rtsp://h/x", true, true},
                                         {"RTSPS://h/x", true, true},
                                         {"http://h/x", false, true},
                                         {"tcp://h:1", false, true},
                                         {"rtmp://h/x", false, false},
                                         {"10.0.0.9", false, false},
                                         {"/tmp/a.mp4", false, false}}) {
    const auto args = playback::probeArguments(c.source);
    // FFmpeg is kept to the network protocols before it opens the input.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-protocol_whitelist") << c.source;
    EXPECT_EQ(args[1], "rtsp,rtsps,rtp,srtp,udp,tcp,tls,http,https,httpproxy") << c.source;
    EXPECT_EQ(has(args, "-rtsp_transport"), c.rtsp) << c.source;
    EXPECT_EQ(has(args, "-rtsp_flags"), c.rtsp) << c.source;
    EXPECT_EQ(has(args, "-timeout"), c.timeout) << c.source;
    const std::vector<std::string> tail = {
        "-analyzeduration", "1000000", "-probesize", "1000000",    "-i",      c.source, "-an", "-sn",
        "-frames:v",        "1",       "-f",         "image2pipe", "-vcodec", "mjpeg",  "-"};
    ASSERT_GE(args.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), args.end() - static_cast<long>(tail.size()))) << c.source;
  }
}

class StreamCheckTest : public testing::Test {
 protected:
  // The results by source.
  std::map<std::string, api::Json> check(const std::string& sources) {
    const auto reply = world_.Get("/api/stream/check?src=" + sources);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, api::Json> results;
    const auto json = api::ParseJSON(reply.body);
    if (!json) return results;
    EXPECT_EQ((*json)["code"], "SUCCESS");
    for (const auto& result : (*json)["data"]) results[result["src"]] = result;
    return results;
  }

  playbacktest::PlaybackWorld world_;
};

TEST_F(StreamCheckTest, LiveRtspCameraIsOnlineWithItsCodecAndAPicture) {
  fakes::RtspSource camera;
  ASSERT_TRUE(camera.ok()) << camera.error();
  const std::string source = camera.url("/main", "admin:secret");
  auto results = check(source);
  ASSERT_EQ(results.size(), 1u);
  const api::Json& result = results[source];
  EXPECT_EQ(result["status"], "online");
  EXPECT_EQ(result["codec"], "h264");
  EXPECT_EQ(result["is_h264"], true);
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "status", "codec", "is_h264", "avatar"}));
  const std::string avatar = result["avatar"];
  ASSERT_TRUE(avatar.starts_with("data:image/jpeg;base64,"));
  const auto jpeg = base::Base64Decode(avatar.substr(23));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_TRUE(jpeg->starts_with("\xff\xd8"));
}

TEST_F(StreamCheckTest, CodecOfFilesServedOverHttp) {
  testsupport::TempDir dir;
  fakes::FakeDownloadServer server;
  struct Case {
    std::string name;
    playbacktest::Clip clip;
    std::string codec;
  };
  const std::vector<Case> cases = {
      {"/h264.mp4", {.seconds = 1, .audio = false, .codec = "libx264"}, "h264"},
      {"/hevc.mp4", {.seconds = 1, .audio = false, .codec = "libx265"}, "h265"},
      {"/mjpeg.avi", {.seconds = 1, .audio = false, .codec = "mjpeg"}, "mjpeg"},
      // Any other codec that gives a picture: the JPEG output line is found.
      {"/mpeg4.mp4", {.seconds = 1, .audio = false, .codec = "mpeg4"}, "mjpeg"},
  };
  std::vector<std::string> sources;
  for (const Case& c : cases) {
    playbacktest::MakeClip(dir.path() / c.name.substr(1), c.clip);
    server.Add(c.name, fakes::ServedFile{testsupport::ReadFile(dir.path() / c.name.substr(1))});
    sources.push_back(server.url(c.name));
  }
  // One request, checked at once; "a,,b"-style gaps are skipped.
  auto results = check(sources[0] + ",," + sources[1] + "+,+" + sources[2] + "," + sources[3]);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const api::Json& result = results[sources[i]];
    EXPECT_EQ(result["status"], "online") << cases[i].name;
    EXPECT_EQ(result["codec"], cases[i].codec) << cases[i].name;
    EXPECT_EQ(result["is_h264"], cases[i].codec == "h264") << cases[i].name;
  }
}

TEST_F(StreamCheckTest, UnreachableAndBrokenSourcesAreOfflineWithTheReason) {
  fakes::FakeDownloadServer server;
  server.Add("/not-a-video", fakes::ServedFile{"hello"});
  const std::string closed = "rtsp://admin:pw@127.0.0.3:9/cam?channel=1&subtype=0";
  const std::string broken = server.url("/not-a-video");
  auto results = check(closed + "," + broken);
  ASSERT_EQ(results.size(), 2u);

  const api::Json& unreachable = results[closed];
  EXPECT_EQ(unreachable["status"], "offline");
  EXPECT_EQ(unreachable["message"], "unreachable: port is closed or IP is down");
  EXPECT_EQ(unreachable["messageError"], "dial tcp 127.0.0.3:9: connect: connection refused");
  EXPECT_EQ(unreachable["details"], unreachable["messageError"]);
  std::vector<std::string> keys;
  for (auto it = unreachable.begin(); it != unreachable.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "status", "message", "messageError", "details"}));

  const api::Json& notVideo = results[broken];
  EXPECT_EQ(notVideo["status"], "offline");
  EXPECT_EQ(notVideo["message"], "stream appears to be offline or unreachable");
  const std::string details = notVideo["details"];
  EXPECT_FALSE(details.empty());
  EXPECT_NE(details.find(std::string(notVideo["messageError"])), std::string::npos);
}

TEST_F(StreamCheckTest, OnlyNetworkSourcesAreOpened) {
  // A local video the route must never read: a frame of it in a reply, or
  // any result at all, would show that FFmpeg opened it.
  testsupport::TempDir dir;
  const std::filesystem::path clip = dir.path() / "private.ts";
  playbacktest::MakeClip(clip, {.seconds = 1, .audio = false});
  const std::string path = clip.string();
  const std::string relative = std::filesystem::relative(clip, std::filesystem::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/"));

  const std::vector<std::string> refused = {
      path,
      relative,
      "file:" + path,
      "file://" + path,
      "concat:" + path + "|" + path,
      "subfile:,,start,0,end,0,,:" + path,
      "data:video/mp2t;base64,R0AREABC",
      "pipe:0",
      "tcp://127.0.0.1:9?listen=1",
      "rtmp://127.0.0.3:9/live",
      // One refused source refuses the whole request.
      "rtsp://127.0.0.3:9/cam," + path,
  };
  for (const std::string& sources : refused) {
    const auto reply = world_.Get("/api/stream/check?src=" + net::QueryEscape(sources));
    EXPECT_EQ(reply.status, 400) << sources;
    const auto json = api::ParseJSON(reply.body);
    ASSERT_TRUE(json.has_value()) << reply.body;
    EXPECT_TRUE(std::string((*json)["message"]).starts_with("not a network camera address")) << reply.body;
    EXPECT_EQ(reply.body.find("avatar"), std::string::npos) << sources;
  }

  // Network addresses in any letter case are checked (here: nothing listens).
  for (const char* source :
       {"rtsp://127.0.0.3:9/cam", "RTSPS://127.0.0.3:9/cam", "http://127.0.0.3:9/v.mjpg", "https://127.0.0.3:9/v"}) {
    auto results = check(net::QueryEscape(source));
    ASSERT_EQ(results.size(), 1u) << source;
    EXPECT_EQ(results[source]["message"], "unreachable: port is closed or IP is down") << source;
  }

  // A playlist served over HTTP whose segment is the local file: FFmpeg is
  // kept to the network protocols and never opens it.
  fakes::FakeDownloadServer server;
  server.Add("/live.m3u8", fakes::ServedFile{"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile:" + path +
                                              "\n#EXT-X-ENDLIST\n"});
  const std::string playlist = server.url("/live.m3u8");
  auto results = check(playlist);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[playlist]["status"], "offline") << results[playlist].dump();
  EXPECT_FALSE(results[playlist].contains("avatar"));
  EXPECT_EQ(server.requests("/live.m3u8"), 1);
}

TEST_F(StreamCheckTest, MissingOrTooManySourcesAreRefused) {
  for (const char* query : {"", "?src=", "?x=1"}) {
    const auto reply = world_.Get(std::string("/api/stream/check") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(api::ParseJSON(reply.body).value()["message"], "missing src param");
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += "127.0.0.3:" + std::to_string(i + 1) + ",";
  EXPECT_EQ(world_.Get("/api/stream/check?src=" + many).status, 400);
}

}  // namespace
