#include <gtest/gtest.h>

#include "capture/stream_rules.h"

namespace {

TEST(StreamRules, MainAndSubAddressesFromOne) {
  struct Case {
    std::string given, main, sub;
  };
  const Case cases[] = {
      {"rtsp://a:b@10.0.0.5/cam/realmonitor?channel=1&subtype=0", "rtsp://a:b@10.0.0.5/cam/realmonitor?channel=1&subtype=0",
       "rtsp://a:b@10.0.0.5/cam/realmonitor?channel=1&subtype=1"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=1", "rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0",
       "rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=1"},
      {"rtsp://10.0.0.5:554/Streaming/Channels/101", "rtsp://10.0.0.5:554/Streaming/Channels/101",
       "rtsp://10.0.0.5:554/Streaming/Channels/102"},
      {"rtsp://10.0.0.5/Streaming/Channels/202", "rtsp://10.0.0.5/Streaming/Channels/201",
       "rtsp://10.0.0.5/Streaming/Channels/202"},
      {"rtsp://10.0.0.5/ch1/0", "rtsp://10.0.0.5/ch1/0", "rtsp://10.0.0.5/ch1/1"},
      {"rtsp://10.0.0.5/live/ch2/1", "rtsp://10.0.0.5/live/ch2/0", "rtsp://10.0.0.5/live/ch2/1"},
      {"rtsp://10.0.0.5/videomain", "rtsp://10.0.0.5/videomain", "rtsp://10.0.0.5/videosub"},
      {"rtsp://10.0.0.5/videosub", "rtsp://10.0.0.5/videomain", "rtsp://10.0.0.5/videosub"},
      {"rtsp://10.0.0.5/ch01/main", "rtsp://10.0.0.5/ch01/main", "rtsp://10.0.0.5/ch01/sub"},
      {"rtsp://10.0.0.5/stream2", "rtsp://10.0.0.5/stream1", "rtsp://10.0.0.5/stream2"},
      {"rtsp://10.0.0.5/h264/1", "rtsp://10.0.0.5/h264/0", "rtsp://10.0.0.5/h264/1"},
      {"rtsp://10.0.0.5/h264/0", "rtsp://10.0.0.5/h264/0", "rtsp://10.0.0.5/h264/1"},
      // The first rule that applies decides.
      {"rtsp://10.0.0.5/videomain?subtype=0", "rtsp://10.0.0.5/videomain?subtype=0",
       "rtsp://10.0.0.5/videomain?subtype=1"},
  };
  for (const auto& c : cases) {
    auto pair = capture::DetectRTSPStreams(c.given);
    ASSERT_TRUE(pair) << c.given;
    EXPECT_EQ(pair->mainstream, c.main) << c.given;
    EXPECT_EQ(pair->substream, c.sub) << c.given;
  }
  for (const char* refused : {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/stream10", ""}) {
    auto pair = capture::DetectRTSPStreams(refused);
    ASSERT_FALSE(pair) << refused;
    EXPECT_EQ(pair.error().message(), "định dạng URL không hỗ trợ, vui lòng liên hệ chúng tôi để được hỗ trợ");
  }
}

TEST(StreamRules, SameStream) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"rtsp://admin:one@10.0.0.5/live?a=1", "rtsp://admin:two@10.0.0.5/live?a=1", true},
      {"rtsp://user:p@ss@10.0.0.5/live", "rtsp://10.0.0.5/live", true},
      {"rtsp://10.0.0.5/cam?channel=1&subtype=0", "rtsp://10.0.0.5/cam?subtype=0&channel=1", true},
      {"RTSP://CAM.local:554/live", "rtsp://cam.LOCAL:554/live", true},
      {"rtsp://10.0.0.5/Live", "rtsp://10.0.0.5/live?x=1", false},
      {"rtsp://10.0.0.5/Live?x=1", "rtsp://10.0.0.5/live?x=1&y=1", false},
      {"rtsp://10.0.0.5/live?a=1&a=2", "rtsp://10.0.0.5/live?a=2&a=1", false},
      {"rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:8554/live", false},
      {"rtsp://10.0.0.5/live#x", "rtsp://10.0.0.5/live#y", false},
      {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live%zz", false},
      {"USB Camera", "usb camera", true},
      {"webview2:abc", "webview2:abc", true},
      {"webview2:abc", "WEBVIEW2:abc", false},
      {"webview2:abc", "webview2:ABC", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::AreURLsEqual(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(capture::AreURLsEqual(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(StreamRules, AWebcamIsADeviceOfTheList) {
  const std::pair<std::string, bool> cases[] = {
      {"video=Integrated Camera: Integrated C", true},
      {"HD Pro Webcam C920", true},
      {"USB2.0 HD UVC WebCam (04f2:b6d9)", true},
      {"/dev/video0", true},
      {"webview2:4f1c0e9b2a", true},
      {"webview2:", false},
      {"webview2:abc#x", false},
      {"-f lavfi -i testsrc", false},
      {"video=-f", false},
      {"file:/etc/passwd", false},
      {"video=rtsp://10.0.0.5/live", false},
      {"lavfi:testsrc", false},
      {"video=Camera\nexec", false},
      {"video=", false},
  };
  for (const auto& [value, device] : cases) EXPECT_EQ(capture::IsWebcamDeviceName(value), device) << value;
}


}  // namespace
