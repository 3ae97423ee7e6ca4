// The real binary started as scripts/run starts it, in the repository root,
// over the assets the program ships there: the pictures, the sounds the web
// board proposes with their labels, and the start-up sound.

#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/stand_ins.h"
#include "support/http_client.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CallService;
using testsupport::Request;
using testsupport::ServiceProcess;
using testsupport::TextOf;

constexpr int kPort = ServiceProcess::kPort;

// Builds the ten ids prefix1 to prefix10, so numbered("loc_end_") holds loc_end_1 through
// loc_end_10. It returns a std::set, so the sound-list test compares ids without regard to the
// order the service lists them in.
std::set<std::string> numbered(const std::string& prefix) {
  std::set<std::string> ids;
  for (int n = 1; n <= 10; ++n) ids.insert(prefix + std::to_string(n));
  return ids;
}

// The ffplay stand-in logs every start instead of playing: the start-up
// sound is heard in its log.
class ShippedAssets : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path tools = service_.root() / "tools";
    fakes::InstallStandIn("ffplay", tools);
    service_.setEnv("KIVANDOR_LIBS_DIR", tools.string());
    service_.setEnv("FAKE_FFPLAY_LOG", playerLog().string());
    service_.setWorkDir(KIVANDOR_REPOSITORY_DIR);
    ASSERT_TRUE(service_.Start()) << service_.console();
  }
  // Only a binary still running is stopped here. A SIGTERM stop must end with exit code 0, and the
  // service log is printed when it does not.
  void TearDown() override {
    if (service_.running()) {
      EXPECT_EQ(service_.Stop(SIGTERM), 0) << service_.logFileText();
    }
  }

  fs::path playerLog() const { return service_.root() / "ffplay.log"; }

  ServiceProcess service_;
};

TEST_F(ShippedAssets, ThePicturesAreServedAsPng) {
  // Each picture must come back with status 200 and type image/png, and its body must begin with
  // the eight-byte PNG signature. On a mismatch the first 16 bytes are shown.
  for (const std::string picture : {"logo.png", "support.png", "version.png", "quit.png"}) {
    SCOPED_TRACE(picture);
    const auto reply = Request(kPort, "GET", "/assets/" + picture);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "image/png");
    EXPECT_TRUE(reply.body.starts_with("\x89PNG\r\n\x1a\n")) << reply.body.substr(0, 16);
  }
}

TEST_F(ShippedAssets, TheSoundListShowsTheShippedSoundsWithTheirLabels) {
  // One row per keyword and language. Each row holds the full set of ids the list must return,
  // plus one sample id whose label is checked in that language and whose file is fetched.
  struct Case {
    std::string keyword;
    std::string lang;
    std::set<std::string> ids;
    std::string sampleID;
    std::string sampleLabel;
  };
  const std::vector<Case> cases = {
      {"loc_start", "vi", numbered("loc_start_"), "loc_start_1", "Bắt đầu quầy 1"},
      {"loc_start", "en", numbered("loc_start_"), "loc_start_10", "Station 10 start"},
      {"loc_end", "vi", numbered("loc_end_"), "loc_end_2", "Kết thúc quầy 2"},
      {"loc_end", "en", numbered("loc_end_"), "loc_end_1", "Station 1 end"},
      {"system", "vi", {"system_error", "system_start", "system_success"}, "system_error", "Lỗi"},
      {"system", "en", {"system_error", "system_start", "system_success"}, "system_start", "Start-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword + " in " + c.lang);
    const json reply = CallService("GET", "/api/sound/list?keyword=" + c.keyword + "&lang=" + c.lang);
    ASSERT_EQ(TextOf(reply, "code"), "SUCCESS") << reply.dump();
    std::set<std::string> listed;
    // Every listed item must be a shipped sound, not a custom one, whose url follows from its id
    // and whose label differs from the bare id. It must also carry content, a type and a positive
    // maxDuration; value() falls back to 0, so a missing maxDuration fails.
    for (const json& item : reply["data"]) {
      const std::string id = TextOf(item, "id");
      SCOPED_TRACE(id);
      listed.insert(id);
      EXPECT_EQ(item["isCustom"], false);
      EXPECT_EQ(TextOf(item, "url"), "/assets/sounds/audios/system/" + id + ".wav");
      EXPECT_NE(TextOf(item, "label"), id);
      EXPECT_NE(TextOf(item, "content"), "");
      EXPECT_NE(TextOf(item, "type"), "");
      EXPECT_GT(item.value("maxDuration", 0), 0);
      if (id == c.sampleID) {
        EXPECT_EQ(TextOf(item, "label"), c.sampleLabel);
      }
    }
    // Comparing whole sets fails on a missing id or an extra one, not only on a wrong label.
    EXPECT_EQ(listed, c.ids);
    // The sample's file is fetched from the same path its url gives; a WAV file begins with
    // "RIFF".
    const auto file = Request(kPort, "GET", "/assets/sounds/audios/system/" + c.sampleID + ".wav");
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body.starts_with("RIFF")) << file.body.substr(0, 16);
  }
}

// The board's draft of its first station proposes these sounds.
TEST_F(ShippedAssets, AStationWithTheFirstStationsSoundsIsSaved) {
  // The station refers to its camera by the id this call returns in data.id, so the camera is
  // saved first.
  const json camera = CallService("POST", "/api/camera/save",
                                  {{"name", "Bench"},
                                   {"type", "rtsp"},
                                   {"mainstream", "rtsp://127.0.0.1:9/main"},
                                   {"substream", "rtsp://127.0.0.1:9/sub"}});
  ASSERT_EQ(TextOf(camera, "code"), "SUCCESS") << camera.dump();
  const json station = CallService("POST", "/api/location/save",
                                   {{"name", "Bàn 1"},
                                    {"cameraIds", {camera["data"]["id"]}},
                                    {"startSound", "loc_start_1"},
                                    {"endSound", "loc_end_1"}});
  // The station is checked by its HTTP status, then by its code, then by the two sound ids coming
  // back as they were sent.
  EXPECT_EQ(station["status"], 200) << station.dump();
  EXPECT_EQ(TextOf(station, "code"), "SUCCESS") << station.dump();
  EXPECT_EQ(TextOf(station["data"], "startSound"), "loc_start_1") << station.dump();
  EXPECT_EQ(TextOf(station["data"], "endSound"), "loc_end_1") << station.dump();
}

// Softly, on the default output, from the system sounds of the working
// folder.
TEST_F(ShippedAssets, TheStartUpSoundIsPlayedAfterTheStart) {
  const std::string expected =
      "|<unset>|-nodisp -autoexit -v error -volume 1 assets/sounds/audios/system/system_start.wav\n";
  // The sound plays after the start, so the log is polled for up to 20 s. On a timeout both the
  // player log and the service log are printed.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return testsupport::ReadFile(playerLog()).find(expected) != std::string::npos; }, 20s))
      << testsupport::ReadFile(playerLog()) << service_.logFileText();
}

}  // namespace
