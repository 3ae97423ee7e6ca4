#include "app/stream_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(StreamSources, AnAddressIsOneTokenWithoutOptions) {
  const std::pair<std::string, bool> cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/cam/realmonitor?channel=1&subtype=0", true},
      {"rtsp://10.0.0.5/live%20view", true},
      // A password may hold a blank (and an "@").
      {"rtsp://admin:p w@10.0.0.5/live", true},
      {"rtsp://admin:p@ss w@10.0.0.5/live", true},
      {"rtsp://h/x\nexec:/bin/sh", false},
      {"rtsp://h/x\rexec:/bin/sh", false},
      {std::string("rtsp://h/x\0y", 13), false},
      {"rtsp://h/x\x7f", false},
      {"rtsp://h/x\ty", false},
      {"rtsp://h/x#exec:/bin/sh", false},
      {"rtsp://admin:p#w@h/x", false},
      {"rtsp://h/x -f lavfi -i testsrc", false},
      {"rtsp://h/x?a=b c", false},
      {"rtsp://admin:pw@h:554 /x", false},
      {"rtsp://h /x", false},
  };
  for (const auto& [url, plain] : cases) EXPECT_EQ(app::IsPlainStreamAddress(url), plain) << url;
}

TEST(StreamSources, OnlyNetworkCameraSourcesAreOpened) {
  struct Case {
    std::string source;
    bool rtsp;     // IsRTSPStreamSource
    bool network;  // IsNetworkStreamSource
  };
  const Case cases[] = {
      {"rtsp://admin:pw@10.0.0.5/live", true, true},
      {"RTSPS://10.0.0.5:322/live", true, true},
      {"http://10.0.0.5/video.mjpg", false, true},
      {"HTTPS://cam.local/live.m3u8", false, true},
      // Network schemes, but not plain addresses.
      {"rtsp://h/x#frag", false, false},
      {"http://h/x\nfile:/etc/passwd", false, false},
      // Anything else FFmpeg would open.
      {"/home/u/clip.mp4", false, false},
      {"clips/clip.mp4", false, false},
      {"10.0.0.5", false, false},
      {"file:/home/u/clip.mp4", false, false},
      {"file:///home/u/clip.mp4", false, false},
      {"concat:/a.mp4|/b.mp4", false, false},
      {"subfile:,,start,0,end,0,,:/a.mp4", false, false},
      {"data:video/mp4;base64,AAAA", false, false},
      {"pipe:0", false, false},
      {"rtmp://10.0.0.5/live", false, false},
      {"tcp://10.0.0.5:9000?listen=1", false, false},
      {"udp://10.0.0.5:1234", false, false},
      {"httpproxy://10.0.0.5", false, false},
      {"rtspx://10.0.0.5/live", false, false},
      {" rtsp://10.0.0.5/live", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::IsRTSPStreamSource(c.source), c.rtsp) << c.source;
    EXPECT_EQ(app::IsNetworkStreamSource(c.source), c.network) << c.source;
  }
}

}  // namespace
