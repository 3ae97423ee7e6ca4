// The recorder's rules as pure functions: the form a process needs, how
// requested modes change expiry times, when a capture counts as stalled, the
// mode list clients see and the stream probe's output.

#include <gtest/gtest.h>

#include "api/json.h"
#include "capture/mode_status.h"
#include "capture/recorder.h"
#include "capture/stream_probe.h"

namespace {

using namespace std::chrono_literals;
using capture::CameraStartMode;
using capture::CaptureShape;

const base::Time kNow = base::Time{} + std::chrono::hours(24 * 365 * 55);
constexpr auto kMinute = std::chrono::minutes(1);

TEST(RecorderRules, ShapeFollowsModesPerSourceKind) {
  struct Case {
    std::string source;
    std::set<std::string> modes;
    CaptureShape want;
  };
  const std::vector<Case> cases = {
      {"rtsp", {"record"}, {false, true}},
      {"rtsp", {"record", "view"}, {false, true}},
      {"rtsp", {"qr"}, {true, false}},
      {"rtsp", {"qr", "record"}, {true, true}},
      {"rtsp", {"view"}, {false, false}},
      {"webcam", {"record"}, {true, true}},
      {"webcam", {"view"}, {true, false}},
      {"webcam", {"qr"}, {false, false}},
      {"webcam", {"qr", "view"}, {true, false}},
      {"webcam", {}, {false, false}},
  };
  for (const auto& c : cases) {
    const CaptureShape got = capture::ShapeFor(c.source, c.modes);
    EXPECT_EQ(got.heavy, c.want.heavy) << c.source << " " << c.modes.size();
    EXPECT_EQ(got.recording, c.want.recording) << c.source << " " << c.modes.size();
  }
}

TEST(RecorderRules, RequestedModesExtendExpiriesAndRecordCarriesView) {
  using Expirations = std::map<std::string, base::Time>;
  struct Case {
    std::string name;
    Expirations before;
    std::vector<CameraStartMode> modes;
    Expirations want;
  };
  const std::vector<Case> cases = {
      {"record sets view too", {}, {{"record", 5}}, {{"record", kNow + 5 * kMinute}, {"view", kNow + 5 * kMinute}}},
      {"a shorter record keeps the longer expiry",
       {{"record", kNow + 5 * kMinute}, {"view", kNow + 5 * kMinute}},
       {{"record", 3}},
       {{"record", kNow + 5 * kMinute}, {"view", kNow + 5 * kMinute}}},
      {"force shortens record and view",
       {{"record", kNow + 10 * kMinute}, {"view", kNow + 10 * kMinute}},
       {{"record", 1, true}},
       {{"record", kNow + kMinute}, {"view", kNow + kMinute}}},
      {"view never extends record",
       {{"record", kNow + kMinute}, {"view", kNow + kMinute}},
       {{"view", 9}},
       {{"record", kNow + kMinute}, {"view", kNow + 9 * kMinute}}},
      {"record does not shorten a longer view",
       {{"view", kNow + 30 * kMinute}},
       {{"record", 2}},
       {{"record", kNow + 2 * kMinute}, {"view", kNow + 30 * kMinute}}},
      {"a record that changes nothing leaves view alone",
       {{"record", kNow + 5 * kMinute}, {"view", kNow + kMinute}},
       {{"record", 3}},
       {{"record", kNow + 5 * kMinute}, {"view", kNow + kMinute}}},
      {"blanks trimmed, empty names and durations of 0 or less ignored",
       {},
       {{"  qr ", 2}, {"", 5}, {"   ", 5}, {"record", 0}, {"view", -3}},
       {{"qr", kNow + 2 * kMinute}}},
      {"the last of two entries counts only when later", {}, {{"qr", 4}, {"qr", 2}}, {{"qr", kNow + 4 * kMinute}}},
  };
  for (const auto& c : cases) {
    Expirations got = c.before;
    capture::ApplyModes(got, c.modes, kNow, kMinute);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RecorderRules, RequestedDurationIsAWholeNumberOf64Bits) {
  std::vector<CameraStartMode> modes;
  ASSERT_TRUE(api::DecodeStrict(R"([{"name":"record","duration":2147483648}])", modes));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].duration, int64_t{2147483648});
}

TEST(RecorderRules, StallNeedsOldDataAndAnOldProcess) {
  capture::RecorderTimings timings;
  struct Case {
    std::string source;
    bool heavy;
    std::chrono::seconds sinceData;
    std::chrono::seconds sinceStart;
    bool want;
  };
  const std::vector<Case> cases = {
      {"webcam", false, 11s, 30s, true},   // delivered once, then nothing for 11 s
      {"webcam", true, 11s, 11s, true},    // never delivered, first check after 10 s
      {"webcam", false, 9s, 30s, false},
      {"webcam", false, 30s, 9s, false},   // just (re)started
      {"rtsp", true, 15s, 60s, false},     // heavy, silent for 15 s: left alone
      {"rtsp", true, 21s, 60s, true},
      {"rtsp", true, 21s, 19s, false},
      {"rtsp", false, 300s, 600s, false},  // the light form reads no pictures
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::DataStalled(c.source, c.heavy, kNow, kNow - c.sinceData, kNow - c.sinceStart, timings), c.want)
        << c.source << " heavy=" << c.heavy << " data=" << c.sinceData.count() << " start=" << c.sinceStart.count();
  }
}

TEST(ModeStatus, ListHoldsLiveModesWithWholeSecondsAndHealthOnRecord) {
  const std::map<std::string, base::Time> expirations = {
      {"record", kNow + 90600ms},
      {"view", kNow - 1s},
      {"qr", kNow + 30s},
  };
  auto list = capture::BuildModeStatuses(expirations, true, kNow);
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, api::Json> byName;
  for (const auto& status : list) byName[status.name] = api::ToJSON(status);
  ASSERT_TRUE(byName.contains("record"));
  EXPECT_EQ(byName["record"]["remainingSec"], 90);
  EXPECT_EQ(byName["record"]["isHealthy"], true);
  EXPECT_EQ(byName["record"]["expiration"], base::FormatRFC3339Nano(kNow + 90600ms));
  ASSERT_TRUE(byName.contains("qr"));
  EXPECT_FALSE(byName["qr"].contains("isHealthy"));
  EXPECT_EQ(byName["qr"]["remainingSec"], 30);

  EXPECT_EQ(api::ToJSON(capture::BuildModeStatuses({{"record", kNow + 5s}}, false, kNow)[0])["isHealthy"], false);
  EXPECT_TRUE(capture::BuildModeStatuses({{"view", kNow}}, true, kNow).empty());
}

TEST(ModeStatus, CameraWithoutCaptureHasNoList) {
  EXPECT_FALSE(capture::GetRecorderModes("cam_nothing").has_value());
}

TEST(StreamProbe, ReadsCodecAndSizeOfTheFirstVideoLine) {
  auto h264 = capture::ParseProbedFormat("h264,1920,1080\n");
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->codec, "h264");
  EXPECT_EQ(h264->width, 1920);
  EXPECT_EQ(h264->height, 1080);

  auto hevc = capture::ParseProbedFormat("hevc,2560,1440,\n");
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->codec, "h265");

  EXPECT_FALSE(capture::ParseProbedFormat(""));
  EXPECT_FALSE(capture::ParseProbedFormat("h264,0,0\n"));
}

}  // namespace
