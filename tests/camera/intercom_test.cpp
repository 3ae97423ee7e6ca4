// The intercom, and sounds reaching the stations' devices through the real
// ffplay with SDL's disk audio driver, which writes what it plays into the
// file named as the audio device.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/stand_ins.h"
#include "net/url.h"
#include "platform/process.h"
#include "sound_world.h"
#include "support/open_request.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cameratest::Reply;
using testsupport::ScopedEnv;

const std::string kIntercomMessage = "Đang truyền dẫn Micro tới thiết bị: ";

class Intercom : public cameratest::SoundRoutesTest {
 protected:
  std::string head(const std::string& query, const std::string& extraHeaders = "") {
    return "POST /api/sound/intercom" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + extraHeaders +
           "\r\n";
  }
  static std::string replyFor(const std::string& device) {
    return R"({"code":"SUCCESS","data":{"message":")" + kIntercomMessage + device + R"("},"message":null})" "\n";
  }
};

// SDL's disk driver plays into files; without ffplay there is nothing to run.
class RealPlayer : public Intercom {
 protected:
  void SetUp() override {
    if (platform::LookPath("ffplay").empty()) GTEST_SKIP() << "ffplay is not installed";
  }
  ScopedEnv driver_{"SDL_AUDIODRIVER", "disk"};
};

TEST_F(RealPlayer, IntercomPlaysTheBodyAsItArrivesOnTheNamedDevice) {
  const fs::path voice = root_.path() / "media" / "voice.wav";
  cameratest::makeTone(voice, 3, 44100, 2);
  const std::string audio = testsupport::ReadFile(voice);
  const fs::path speaker = root_.path() / "counter-speaker.raw";

  testsupport::OpenRequest request(port(), head("?device=" + net::QueryEscape(speaker.string())));
  ASSERT_TRUE(request.connected());
  ASSERT_TRUE(request.SendChunk(std::string_view(audio).substr(0, audio.size() / 2)));
  // The reply comes while the body is still open, and the first half plays
  // before the second is sent.
  const testsupport::HttpResponse reply = request.ReadReply(15s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, replyFor(speaker.string()));
  ASSERT_TRUE(cameratest::playedInto(speaker));
  const auto playedBeforeTheEnd = fs::file_size(speaker);

  ASSERT_TRUE(request.SendChunk(std::string_view(audio).substr(audio.size() / 2)));
  ASSERT_TRUE(request.SendChunk(""));
  EXPECT_TRUE(cameratest::playedInto(speaker, playedBeforeTheEnd + 8192));
  // Nothing went to the default output.
  EXPECT_FALSE(fs::exists(workFolder() / "sdlaudio.raw"));
}

TEST_F(RealPlayer, NotificationToStationsSharingADevicePlaysThere) {
  cameratest::makeTone(customSounds() / "chime.wav", 0.5, 44100, 2);
  const fs::path desk = root_.path() / "desk.raw";
  const fs::path other = root_.path() / "other.raw";
  seedStations({{"loc_1", desk.string()}, {"loc_2", desk.string()}, {"loc_3", other.string()}});
  const Reply reply = post("/api/sound/notify", R"({"id":"chime","locationIds":["loc_1","loc_2"]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.data()["deviceCount"], 1);
  EXPECT_TRUE(cameratest::playedInto(desk));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(Intercom, TheStationsDeviceReachesThePlayerThroughItsEnvironment) {
  useFakePlayer();
  seedStations({{"loc_1", "Desk A"}, {"loc_2", ""}});
  struct Case {
    std::string query;
    std::string device;  // as the player saw SDL_AUDIO_DEVICE_NAME
    std::string named;   // in the reply
  };
  const Case cases[] = {
      {"?device=USB%20Speaker", "USB Speaker", "USB Speaker"},
      {"?device=USB%20Speaker&locationId=loc_1", "Desk A", "Desk A"},
      // A station without a device means its default output, whatever the query says.
      {"?device=USB%20Speaker&locationId=loc_2", "<unset>", ""},
      {"?device=USB%20Speaker&locationId=nope", "USB Speaker", "USB Speaker"},
      {"", "<unset>", ""},
  };
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = call("POST", "/api/sound/intercom" + c.query, "RIFF and some audio");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, replyFor(c.named));
    ASSERT_TRUE(waitForStarts(++started));
    EXPECT_EQ(playerStarts().back().device, c.device);
    EXPECT_EQ(playerStarts().back().args, "-nodisp -autoexit -v error -i pipe:0");
  }

  // A client that waits for "100 Continue" is asked for its body first.
  testsupport::OpenRequest waiting(port(), head("?device=Desk%20C", "Expect: 100-continue\r\n"));
  ASSERT_TRUE(waiting.SendChunk("RIFF"));
  EXPECT_EQ(waiting.ReadReply(10s).body, replyFor("Desk C"));
  EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 100 Continue\r\n")) << waiting.received();
  EXPECT_TRUE(waiting.SendChunk(""));
  EXPECT_TRUE(waitForStarts(++started));

  const Reply wrongMethod = get("/api/sound/intercom?device=x");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.message(), "Chỉ hỗ trợ POST");
}

// Waits until the server has asked for the request's body ("100 Continue"):
// its handler runs and waits for the audio.
bool askedForBody(testsupport::OpenRequest& request) {
  return testsupport::Eventually(
      [&] {
        (void)request.ReadReply(50ms);
        return request.received().starts_with("HTTP/1.1 100 Continue\r\n");
      },
      10s);
}

TEST_F(Intercom, ASpeakerPlaysOneIntercomAtATimeAndAPlayerStartsWithTheAudio) {
  useFakePlayer();
  ScopedEnv untilTheAudioEnds("FAKE_FFPLAY_UNTIL_EOF", "1");
  seedStations({{"loc_1", "Desk B"}});

  // Held without audio: the device is taken, and no player runs for it.
  testsupport::OpenRequest silent(port(), head("?device=Desk%20B", "Expect: 100-continue\r\n"));
  ASSERT_TRUE(askedForBody(silent));
  // Speaking on another device: its player runs until the audio ends.
  testsupport::OpenRequest speaking(port(), head("?device=Desk%20A"));
  ASSERT_TRUE(speaking.SendChunk("RIFF and the first words"));
  EXPECT_EQ(speaking.ReadReply(10s).body, replyFor("Desk A"));
  ASSERT_TRUE(waitForStarts(1));

  struct Case {
    std::string query;
    std::string message;
  };
  const Case refused[] = {
      {"?device=Desk%20A", "Thiết bị đang phát một intercom khác: Desk A"},
      {"?device=Desk%20B", "Thiết bị đang phát một intercom khác: Desk B"},
      {"?device=Other&locationId=loc_1", "Thiết bị đang phát một intercom khác: Desk B"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.query);
    const Reply reply = call("POST", "/api/sound/intercom" + c.query, "RIFF and more");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.message(), c.message);
  }

  // The request that sent no audio ends without a player; the device is
  // free again.
  ASSERT_TRUE(silent.SendChunk(""));
  EXPECT_EQ(silent.ReadReply(10s).body, replyFor("Desk B"));
  // The device is let go as the request ends, which may come just after its
  // reply.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return call("POST", "/api/sound/intercom?device=Desk%20B", "").status == 200; }, 10s));
  // Once the speaking intercom's audio has ended, its device is free too.
  ASSERT_TRUE(speaking.SendChunk(""));
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return call("POST", "/api/sound/intercom?device=Desk%20A", "RIFF again").status == 200; }, 10s));
  ASSERT_TRUE(waitForStarts(2));
  for (const PlayerStart& start : playerStarts()) EXPECT_EQ(start.device, "Desk A");
}

TEST_F(Intercom, IntercomsAtOnceHaveACapWhateverDevicesTheyName) {
  useFakePlayer();
  std::vector<std::unique_ptr<testsupport::OpenRequest>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<testsupport::OpenRequest>(
        port(), head("?device=speaker-" + std::to_string(i), "Expect: 100-continue\r\n")));
    ASSERT_TRUE(askedForBody(*held.back())) << i;
  }
  const Reply refused = call("POST", "/api/sound/intercom?device=one-more", "RIFF");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.message(), "Đang có quá nhiều intercom cùng lúc");
  ASSERT_TRUE(held.front()->SendChunk(""));
  EXPECT_EQ(held.front()->ReadReply(10s).status, 200);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return call("POST", "/api/sound/intercom?device=one-more", "").status == 200; }, 10s));
  EXPECT_TRUE(playerStarts().empty());
}

TEST_F(Intercom, APlayerThatCannotStartAnswers500) {
  // A player that is no program.
  testsupport::WriteFile(toolsFolder() / "ffplay", "not a program");
  fs::permissions(toolsFolder() / "ffplay", fs::perms::owner_read | fs::perms::owner_write);
  const Reply reply = call("POST", "/api/sound/intercom?device=x", "RIFF");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.code(), "ERROR");
  EXPECT_TRUE(reply.message().starts_with("Không thể bắt đầu intercom: ")) << reply.message();
}

}  // namespace
