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

}  // namespace
