/*
 * Tests sound and music playback against a fake ffplay in the tools folder, which logs one
 * pid|device|args line per start to the file named by FAKE_FFPLAY_LOG. The fixture lays out custom
 * sounds, a built-in system sound under a per-test working folder, and a text file outside the
 * sound folders, and starts() parses the log back into PlayerStart records. The tests cover how
 * the audio play route resolves ids, names and paths into files and turns volume and device into
 * player arguments, how music keeps one player per device, and how repeated sounds are spaced. A
 * last test uses the real ffplay with SDL's disk driver.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "base/strings.h"
#include "fakes/stand_ins.h"
#include "media/media.h"
#include "media/sound.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "tools_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Runs the test in its own working folder (the built-in sounds are found
// relative to it).
class ScopedWorkDir {
 public:
  // Creates the folder if needed and saves the current one, which the destructor restores.
  explicit ScopedWorkDir(const fs::path& dir) : old_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~ScopedWorkDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// One start of the ffplay stand-in: its pid, the device it was given and its
// arguments.
struct PlayerStart {
  int pid = 0;
  std::string device;
  std::string args;
};

class SoundTest : public testing::Test {
 protected:
  // workDir_ and log_ use folders_.root(), which is ready because folders_ is declared first;
  // reverse destruction leaves the working folder before the folders go.
  SoundTest()
      : workDir_(folders_.root() / "work"),
        log_("FAKE_FFPLAY_LOG", (folders_.root() / "ffplay.log").string()) {
    fakes::InstallStandIn("ffplay", folders_.tools());
    // Two custom sounds, a built-in system_ok.wav under the working folder's relative assets path,
    // and notes.txt in the root that no lookup should reach.
    testsupport::WriteFile(folders_.customSounds() / "beep.wav", "RIFF");
    testsupport::WriteFile(folders_.customSounds() / "notes.wav", "RIFF");
    testsupport::WriteFile(folders_.root() / "work" / "assets" / "sounds" / "audios" / "system" / "system_ok.wav",
                           "RIFF");
    testsupport::WriteFile(folders_.root() / "notes.txt", "not a sound");
    // Init comes after the fake ffplay and the sounds are in place.
    media::Init();
  }
  // Stops music players so they don't outlive the test.
  ~SoundTest() override { media::StopAllMusic(); }

  std::vector<PlayerStart> starts() {
    std::error_code ec;
    // No log yet means no player has started.
    if (!fs::exists(folders_.root() / "ffplay.log", ec)) return {};
    std::vector<PlayerStart> result;
    for (const auto& line : toolstest::Lines(testsupport::ReadFile(folders_.root() / "ffplay.log"))) {
      const auto parts = base::Split(line, "|");
      // Lines that don't split into exactly three fields are skipped.
      if (parts.size() == 3) result.push_back({std::stoi(parts[0]), parts[1], parts[2]});
    }
    return result;
  }
  bool waitForStarts(size_t count) {
    return toolstest::WaitUntil([&] { return starts().size() >= count; }, 5s);
  }
  // Signal 0 only probes whether the process exists.
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }

  std::string custom(const std::string& name) const { return (folders_.customSounds() / name).string(); }

  toolstest::UserFolders folders_;
  ScopedWorkDir workDir_;
  ScopedEnv log_;
  testsupport::RouterServer server_;
};

TEST_F(SoundTest, AudioPlayRouteFindsTheSoundFileAndStartsThePlayer) {
  struct Case {
    std::string query;
    std::string device;  // as the player saw SDL_AUDIO_DEVICE_NAME
    std::string args;
    std::string data;
  };
  // Every start gets these fixed flags, then the volume and the resolved file.
  const std::string common = "-nodisp -autoexit -v error -volume ";
  // The sound is found by its base name whatever folder part or extension the id has:
  // ..\..\notes.txt becomes custom notes.wav and beep.mp3 becomes beep.wav. Volumes 0, -3 and abc
  // reach the player as 100, while 55 passes through, and the reply echoes the parsed volume (0
  // for abc). An unnamed device shows as <unset>.
  const Case cases[] = {
      {"?id=..%5C..%5Cnotes.txt", "<unset>", common + "100 " + custom("notes.wav"),
       R"({"id":"..\\..\\notes.txt","device":"","volume":0,"message":"system is playing audio"})"},
      {"?id=beep.mp3&device=Speakers%201&volume=abc", "Speakers 1", common + "100 " + custom("beep.wav"),
       R"({"id":"beep.mp3","device":"Speakers 1","volume":0,"message":"system is playing audio"})"},
      {"?name=beep&volume=55", "<unset>", common + "55 " + custom("beep.wav"),
       R"({"id":"beep","device":"","volume":55,"message":"system is playing audio"})"},
      {"?path=C:%5Cx%5Cbeep.wav&volume=-3", "<unset>", common + "100 " + custom("beep.wav"),
       R"({"id":"C:\\x\\beep.wav","device":"","volume":-3,"message":"system is playing audio"})"},
      {"?id=system_ok&device=hw:1", "hw:1", common + "100 assets/sounds/audios/system/system_ok.wav",
       R"({"id":"system_ok","device":"hw:1","volume":0,"message":"system is playing audio"})"},
  };
  // Counts the starts so far; each case waits for one more.
  size_t expected = 0;
  for (const Case& c : cases) {
    const auto reply = testsupport::Request(server_.port(), "GET", "/api/audio/play" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":)" + c.data + R"(,"message":null})" "\n") << c.query;
    ASSERT_TRUE(waitForStarts(++expected)) << c.query;
    const PlayerStart start = starts().back();
    EXPECT_EQ(start.device, c.device) << c.query;
    EXPECT_EQ(start.args, c.args) << c.query;
  }

  // Forward slashes are stripped too, and notes no longer resolves once notes.wav is removed
  // below; a missing or empty id gives 400, an unknown one 404.
  const std::pair<std::string, std::string> refused[] = {
      {"?id=unknown", R"({"code":"ERROR","data":null,"message":"sound info not found: unknown"})"},
      {"?id=..%2F..%2Fnotes", R"({"code":"ERROR","data":null,"message":"sound info not found: notes"})"},
      {"", R"({"code":"ERROR","data":null,"message":"missing id param"})"},
      {"?id=&device=x", R"({"code":"ERROR","data":null,"message":"missing id param"})"},
  };
  fs::remove(folders_.customSounds() / "notes.wav");
  for (const auto& [query, body] : refused) {
    const auto reply = testsupport::Request(server_.port(), "GET", "/api/audio/play" + query);
    EXPECT_EQ(reply.status, query.empty() || query.starts_with("?id=&") ? 400 : 404) << query;
    EXPECT_EQ(reply.body, body + "\n") << query;
  }
  // Gives a wrongly started player time to log before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts().size(), expected);
  // Called directly, an empty source is refused with its own message.
  EXPECT_EQ(media::PlayAudioSource("", "", 0, false).error().message(), "source is empty");
}

TEST_F(SoundTest, OneMusicPlayerPerDevice) {
  // The players must still be running when checked, so each is asked to last 30 seconds.
  ScopedEnv playing("FAKE_FFPLAY_SECONDS", "30");
  const std::string song = custom("beep.wav");
  // Music at volume 0 starts at 30, as the first logged arguments show, where a sound would get
  // 100.
  ASSERT_TRUE(media::PlayAudioSource(song, "A", 0, true));
  ASSERT_TRUE(waitForStarts(1));
  // A second music start on device A replaces the first.
  ASSERT_TRUE(media::PlayAudioSource(song, "A", 70, true));
  // A player tells of its start once it runs: two started back to back may
  // tell in either order.
  ASSERT_TRUE(waitForStarts(2));
  // Device B gets its own player beside A's.
  ASSERT_TRUE(media::PlayAudioSource(song, "B", 0, true));
  ASSERT_TRUE(waitForStarts(3));
  const auto s = starts();
  EXPECT_EQ(s[0].args, "-nodisp -autoexit -v error -volume 30 " + song);
  EXPECT_EQ(s[1].args, "-nodisp -autoexit -v error -volume 70 " + song);
  EXPECT_TRUE(toolstest::WaitUntil([&] { return !alive(s[0].pid); }, 5s)) << "the replaced player still runs";
  EXPECT_TRUE(alive(s[1].pid));
  EXPECT_TRUE(alive(s[2].pid));

  // Stopping A ends only A's player, and an unknown device stops nothing.
  media::StopMusicOnDevice("A");
  EXPECT_TRUE(toolstest::WaitUntil([&] { return !alive(s[1].pid); }, 5s));
  EXPECT_TRUE(alive(s[2].pid));
  media::StopMusicOnDevice("nobody");
  EXPECT_TRUE(alive(s[2].pid));

  // Sounds are never music: they play side by side and are not stopped.
  ASSERT_TRUE(media::PlayAudioSource(song, "B", 0, false));
  ASSERT_TRUE(waitForStarts(4));
  const int sound = starts()[3].pid;
  media::StopAllMusic();
  EXPECT_TRUE(toolstest::WaitUntil([&] { return !alive(s[2].pid); }, 5s));
  // StopAllMusic left the sound running, so it is killed by hand.
  EXPECT_TRUE(alive(sound));
  ::kill(sound, SIGKILL);
}

TEST_F(SoundTest, RepeatedSoundStartsOnePlayerEveryInterval) {
  // Calls with 0 and -1 must start nothing: any start from them would be counted below and break
  // the timing bounds.
  media::PlaySoundByIDRepeated("beep", "desk", 0, 0);
  media::PlaySoundByIDRepeated("beep", "desk", 0, -1);
  const auto begin = std::chrono::steady_clock::now();
  // This call must give three starts, the first within 800 ms, the next at 1150 ms or later and
  // the last at 2350 ms or later, so they come about 1.2 s apart.
  media::PlaySoundByIDRepeated("beep", "desk", 0, 3);
  std::vector<std::chrono::milliseconds> seen;
  // Polls every 10 ms for up to 6 s, stamping each new start with when it was first seen.
  while (seen.size() < 3 && std::chrono::steady_clock::now() - begin < 6s) {
    if (starts().size() > seen.size()) {
      seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(seen[0], 800ms);
  EXPECT_GE(seen[1], 1150ms);
  EXPECT_GE(seen[2], 2350ms);
  // Every start went to the desk device.
  for (const auto& start : starts()) EXPECT_EQ(start.device, "desk");
}

// The real ffplay with SDL's disk audio driver, which writes what it plays
// into the file named as the audio device (or "sdlaudio.raw" in the working
// folder when no device is named).
TEST(SoundThroughFFplay, PlaysIntoTheFileNamedAsTheDevice) {
  if (platform::LookPath("ffplay").empty()) GTEST_SKIP() << "ffplay is not installed";
  toolstest::UserFolders folders;  // an empty tools folder: the system's ffplay serves
  ScopedWorkDir work(folders.root() / "work");
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  const fs::path tone = folders.customSounds() / "tone.wav";
  fs::create_directories(tone.parent_path());
  // Makes a 0.3 s, 440 Hz sine tone as a custom sound.
  auto made = platform::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3",
                             tone.string()},
                            30s);
  ASSERT_TRUE(made && made->status.ok());

  // Waits up to 10 s for the file to reach 8192 bytes and hold a nonzero byte, so silence alone
  // doesn't pass.
  auto playedInto = [](const fs::path& file) {
    return toolstest::WaitUntil(
        [&] {
          std::error_code ec;
          if (fs::file_size(file, ec) < 8192 || ec) return false;
          const std::string samples = testsupport::ReadFile(file);
          return samples.find_first_not_of('\0') != std::string::npos;
        },
        10s);
  };
  const fs::path device = folders.root() / "station-speaker.raw";
  // A named device sends the audio into that file and nowhere else.
  ASSERT_TRUE(media::PlaySoundByID("tone", device.string(), 0));
  EXPECT_TRUE(playedInto(device));
  EXPECT_FALSE(fs::exists(folders.root() / "work" / "sdlaudio.raw"));

  // With an empty device the output must appear in the working folder.
  ASSERT_TRUE(media::PlaySoundByID("tone", "", 0));
  EXPECT_TRUE(playedInto(folders.root() / "work" / "sdlaudio.raw"));
}

}  // namespace
