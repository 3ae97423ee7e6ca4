// The sound list, custom sounds, playback devices, announcements and music
// over the real router; conversions by the real ffmpeg, players stood in for
// by the ffplay stand-in where only their starts matter.

#include <signal.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/stand_ins.h"
#include "platform/audio_outputs.h"
#include "platform/process.h"
#include "sound_world.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cameratest::Reply;
using testsupport::ScopedEnv;

constexpr const char* kBoundary = "sound-form-boundary";

struct FormPart {
  std::string name;
  std::string fileName;  // empty: a plain value
  std::string content;
};

std::string formBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.fileName.empty()) body += "; filename=\"" + part.fileName + "\"\r\nContent-Type: audio/wav";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class SoundRoutes : public cameratest::SoundRoutesTest {
 protected:
  SoundRoutes() {
    for (const char* name : {"system_error.wav", "loc_start_1.wav", "loc_start_2.wav", "readme"}) {
      testsupport::WriteFile(systemSounds() / name, "RIFF");
    }
    fs::create_directories(systemSounds() / "older.wav");  // a folder is no sound
    testsupport::WriteFile(workFolder() / "assets" / "sounds" / "labels" / "vi.json",
                           R"({"system_error":{"label":"Lỗi hệ thống","content":"Khi có lỗi","type":"system"},)"
                           R"("loc_start_1":{"label":"Bắt đầu","content":"","type":"location","maxDuration":3}})");
    testsupport::WriteFile(workFolder() / "assets" / "sounds" / "labels" / "en.json",
                           R"({"system_error":{"label":"System error","content":"On errors","type":"system"}})");
  }

  Reply postForm(const std::vector<FormPart>& parts, const std::string& target = "/api/sound/save") {
    return call("POST", target, formBody(parts),
                {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
  }

  static bool alive(int pid) { return ::kill(pid, 0) == 0 && !testsupport::ProcessEnded(pid); }
};

// The whole success reply around its data.
std::string success(const std::string& data) {
  return R"({"code":"SUCCESS","data":)" + data + R"(,"message":null})" "\n";
}

std::string item(const std::string& id, const std::string& label, const std::string& content,
                 const std::string& type, int maxDuration, const std::string& url, bool custom) {
  return R"({"id":")" + id + R"(","label":")" + label + R"(","content":")" + content + R"(","type":")" + type +
         R"(","maxDuration":)" + std::to_string(maxDuration) + R"(,"url":")" + url + R"(","isCustom":)" +
         (custom ? "true" : "false") + "}";
}

TEST_F(SoundRoutes, ListShowsEachSoundOnceWithTheCustomOneInPlaceOfTheSystemOne) {
  testsupport::WriteFile(customSounds() / "loc_start_1.wav", "RIFF");
  testsupport::WriteFile(customSounds() / "my_jingle.wav", "RIFF");
  const std::string customStart =
      item("loc_start_1", "Bắt đầu", "", "location", 3, "/api/custom-sound/loc_start_1.wav", true);
  const std::string systemStart =
      item("loc_start_2", "loc_start_2", "", "", 0, "/assets/sounds/audios/system/loc_start_2.wav", false);
  const std::string viError = item("system_error", "Lỗi hệ thống", "Khi có lỗi", "system", 0,
                                   "/assets/sounds/audios/system/system_error.wav", false);
  struct Case {
    std::string query;
    int status;
    std::string result;  // the data, or the message of a refusal
  };
  const Case cases[] = {
      {"", 400, "Tham số keyword hoặc regex là bắt buộc"},
      {"?lang=en&keyword=&regex=", 400, "Tham số keyword hoặc regex là bắt buộc"},
      {"?keyword=loc_start_", 200, "[" + customStart + "," + systemStart + "]"},
      {"?keyword=LOC_Start_2", 200, "[" + systemStart + "]"},
      {"?regex=%5Esystem_", 200, "[" + viError + "]"},
      {"?regex=_%5B12%5D%24&keyword=start", 200, "[" + customStart + "," + systemStart + "]"},
      {"?regex=jingle%7Creadme", 200,
       "[" + item("my_jingle", "my_jingle", "", "", 0, "/api/custom-sound/my_jingle.wav", true) + "," +
           item("readme", "readme", "", "", 0, "/assets/sounds/audios/system/readme", false) + "]"},
      {"?keyword=error&lang=en", 200,
       "[" + item("system_error", "System error", "On errors", "system", 0,
                  "/assets/sounds/audios/system/system_error.wav", false) +
           "]"},
      // A language that is no plain name gives no labels.
      {"?keyword=error&lang=..%2Flabels%2Fvi", 200,
       "[" + item("system_error", "system_error", "", "", 0, "/assets/sounds/audios/system/system_error.wav", false) +
           "]"},
      {"?keyword=older", 200, "[]"},
      {"?regex=(", 400, "Regex không hợp lệ: missing ): ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get("/api/sound/list" + c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, success(c.result));
    } else {
      EXPECT_EQ(reply.code(), "ERROR");
      EXPECT_EQ(reply.message(), c.result);
    }
  }
}

TEST_F(SoundRoutes, DeletingACustomSoundBringsTheSystemOneBack) {
  testsupport::WriteFile(customSounds() / "loc_start_1.wav", "RIFF");
  fs::create_directories(customSounds() / "folder.wav");
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "Thiếu tham số id"},
      {"?id=..%5Cloc_start_1", 400, "ID âm thanh không hợp lệ"},
      {"?id=..", 400, "ID âm thanh không hợp lệ"},
      {"?id=loc_start_1", 200, ""},
      {"?id=loc_start_1", 404, "Không tìm thấy bản ghi tùy chỉnh để xóa"},
      {"?id=system_error", 404, "Không tìm thấy bản ghi tùy chỉnh để xóa"},
      {"?id=folder", 500,
       "Lỗi khi xóa: remove " + (customSounds() / "folder.wav").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get("/api/sound/delete-custom" + c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, success(R"({"message":"Đã khôi phục về âm thanh mặc định"})"));
    } else {
      EXPECT_EQ(reply.message(), c.message);
    }
  }
  EXPECT_EQ(filesIn(customSounds()), std::vector<std::string>{"folder.wav"});
  EXPECT_TRUE(fs::exists(systemSounds() / "loc_start_1.wav"));
  const Reply listed = get("/api/sound/list?keyword=loc_start_1");
  ASSERT_EQ(listed.data().size(), 1u);
  EXPECT_EQ(listed.data()[0]["isCustom"], false);
  EXPECT_EQ(listed.data()[0]["url"], "/assets/sounds/audios/system/loc_start_1.wav");
}

TEST_F(SoundRoutes, SavedRecordingIsCutToTheSoundsLongestDurationAt44100HzStereo) {
  const fs::path source = root_.path() / "media" / "tone.wav";
  cameratest::makeTone(source, 8, 22050, 1);
  const std::string recording = testsupport::ReadFile(source);
  struct Case {
    std::string id;
    int wantSeconds;
  };
  // Without a labels entry 5 s; loc_start_1 has 3 s in the Vietnamese labels.
  const Case cases[] = {{"acc_test", 5}, {"loc_start_1", 3}, {"a.b", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Reply reply = postForm({{"id", "", c.id}, {"file", "recording.webm", recording}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, success(R"({"id":")" + c.id + R"(","maxDurationSeconds":)" +
                                  std::to_string(c.wantSeconds) + R"(,"path":"/api/custom-sound/)" + c.id +
                                  R"(.wav"})"));
    const cameratest::AudioFacts facts = cameratest::probeAudio(customSounds() / (c.id + ".wav"));
    EXPECT_NEAR(facts.seconds, c.wantSeconds, 0.05);
    EXPECT_EQ(facts.rate, 44100);
    EXPECT_EQ(facts.channels, 2);
    EXPECT_EQ(facts.codec, "pcm_s16le");
  }
  // The new sound is served and listed at once.
  const auto served = testsupport::Request(port(), "GET", "/api/custom-sound/acc_test.wav");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, testsupport::ReadFile(customSounds() / "acc_test.wav"));
  EXPECT_EQ(get("/api/sound/list?keyword=acc_").data()[0]["isCustom"], true);
  EXPECT_EQ(filesIn(tempFolder()), std::vector<std::string>{});
}

TEST_F(SoundRoutes, UploadLargerThanTheFormsMemoryIsConvertedFromItsTemporaryFile) {
  // 40 s of stereo 44.1 kHz is about 7 MB: more than the 5 MiB held in memory.
  const fs::path source = root_.path() / "media" / "long.wav";
  cameratest::makeTone(source, 40, 44100, 2);
  ASSERT_GT(fs::file_size(source), 5u * 1024 * 1024);
  // The id comes after the file, so the whole form is read before it is known.
  const Reply reply = postForm({{"file", "long.wav", testsupport::ReadFile(source)}, {"id", "", "long_one"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NEAR(cameratest::probeAudio(customSounds() / "long_one.wav").seconds, 5, 0.05);
  EXPECT_EQ(filesIn(tempFolder()), std::vector<std::string>{});
}

TEST_F(SoundRoutes, RefusedSavesWriteNothing) {
  const fs::path source = root_.path() / "media" / "tone.wav";
  cameratest::makeTone(source, 1, 22050, 1);
  const std::string recording = testsupport::ReadFile(source);
  // A playlist naming a local file: read from a file ffmpeg would follow it
  // and turn that file into the custom sound.
  const fs::path local = root_.path() / "media" / "private.ts";
  auto made = platform::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=8", "-c:a", "mp2",
                             "-f", "mpegts", local.string()},
                            60s);
  ASSERT_TRUE(made && made->status.ok());
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:8,\nfile://" + local.string() + "\n#EXT-X-ENDLIST\n";
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"backslash", {{"id", "", "..\\evil"}, {"file", "a.wav", recording}}, 400, "ID âm thanh không hợp lệ"},
      {"slash", {{"id", "", "sub/evil"}, {"file", "a.wav", recording}}, 400, "ID âm thanh không hợp lệ"},
      {"colon", {{"id", "", "c:evil"}, {"file", "a.wav", recording}}, 400, "ID âm thanh không hợp lệ"},
      {"dots", {{"id", "", ".."}, {"file", "a.wav", recording}}, 400, "ID âm thanh không hợp lệ"},
      {"no id", {{"file", "a.wav", recording}}, 400, "Thiếu tham số id"},
      {"no file", {{"id", "", "acc_test"}, {"file", "", recording}}, 400, "Lỗi đọc file: http: no such file"},
      {"playlist", {{"id", "", "stolen"}, {"file", "list.m3u8", playlist}}, 500,
       "Lỗi xử lý âm thanh: exit status 1"},
      {"not audio", {{"id", "", "noise"}, {"file", "a.wav", "just some text"}}, 500,
       "Lỗi xử lý âm thanh: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = postForm(c.parts);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code(), "ERROR");
    EXPECT_EQ(reply.message(), c.message);
  }
  const Reply notForm = call("POST", "/api/sound/save", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.message(), "Lỗi parse form: request Content-Type isn't multipart/form-data");
  const Reply wrongMethod = get("/api/sound/save");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.message(), "Chỉ hỗ trợ POST");

  EXPECT_EQ(filesIn(customSounds()), std::vector<std::string>{});
  EXPECT_EQ(filesIn(tempFolder()), std::vector<std::string>{});
}

TEST_F(SoundRoutes, AnOverlongSoundIdIsAClientErrorQuotedShort) {
  seedStations({{"loc_1", ""}});
  const std::string id(70'000, 'x');
  const std::string refusal = "ID âm thanh không hợp lệ";
  struct Case {
    std::string name;
    std::function<Reply()> send;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"delete", [&] { return get("/api/sound/delete-custom?id=" + id); }, 400, refusal},
      {"save", [&] { return postForm({{"id", "", id}, {"file", "a.wav", "RIFF"}}); }, 400, refusal},
      {"notify", [&] { return post("/api/sound/notify", api::Json{{"id", id}, {"all", true}}.dump()); }, 404,
       "sound info not found: " + std::string(80, 'x') + "...(truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = c.send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.message(), c.message);
  }
  // The longest identifier whose file name fits is an ordinary one.
  const std::string longest(251, 'y');
  EXPECT_EQ(get("/api/sound/delete-custom?id=" + longest).status, 404);
  EXPECT_EQ(filesIn(tempFolder()), std::vector<std::string>{});
}

TEST_F(SoundRoutes, DevicesComeFromTheSoundServerElseFromALSA) {
  const fs::path standIns = root_.path() / "stand-ins";
  fakes::InstallStandIn("pactl", standIns);
  fakes::InstallStandIn("aplay", standIns);
  ScopedEnv path("PATH", standIns.string() + ":/usr/bin:/bin");
  testsupport::WriteFile(root_.path() / "sinks", "0\talsa_output.analog-stereo\tmodule-alsa-card.c\ts16le\tIDLE\n"
                                                 "1\tbluez_output.headset\tmodule-bluez5-device.c\ts16le\tRUNNING\n");
  testsupport::WriteFile(root_.path() / "alsa", "default\n    Default ALSA Output\nhw:CARD=PCH,DEV=0\n    HDA\n");
  struct Case {
    std::string name;
    std::string sinks;  // FAKE_PACTL_SINKS: "" makes pactl fail
    std::string alsa;   // FAKE_APLAY_DEVICES: "" makes aplay fail
    std::string want;
  };
  const Case cases[] = {
      {"sound server", (root_.path() / "sinks").string(), (root_.path() / "alsa").string(),
       R"(["alsa_output.analog-stereo","bluez_output.headset"])"},
      {"no sound server", "", (root_.path() / "alsa").string(), R"(["default","hw:CARD=PCH,DEV=0"])"},
      {"no sinks listed", (root_.path() / "empty").string(), (root_.path() / "alsa").string(),
       R"(["default","hw:CARD=PCH,DEV=0"])"},
      {"neither", "", "", "[]"},
  };
  testsupport::WriteFile(root_.path() / "empty", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sinks("FAKE_PACTL_SINKS", c.sinks);
    ScopedEnv alsa("FAKE_APLAY_DEVICES", c.alsa);
    const Reply reply = call(c.name == "neither" ? "POST" : "GET", "/api/sound/devices");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.data().dump(), c.want);
  }

  // A sound server that does not answer in time is passed over.
  ScopedEnv sinks("FAKE_PACTL_SINKS", (root_.path() / "sinks").string());
  ScopedEnv slow("FAKE_PACTL_DELAY", "5");
  ScopedEnv alsa("FAKE_APLAY_DEVICES", (root_.path() / "alsa").string());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ListPlaybackDevices(300ms), (std::vector<std::string>{"default", "hw:CARD=PCH,DEV=0"}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
}

TEST_F(SoundRoutes, NotificationPlaysOnceOnEachDeviceOfThePickedStations) {
  useFakePlayer();
  testsupport::WriteFile(customSounds() / "chime.wav", "RIFF");
  testsupport::WriteFile(customSounds() / "a.b.wav", "RIFF");
  seedStations({{"loc_1", "Desk A"}, {"loc_2", "Desk A"}, {"loc_3", ""}, {"loc_4", "Desk B"}});
  struct Case {
    std::string body;
    int status;
    std::string result;                // the data as JSON, or the refusal's message
    std::vector<std::string> players;  // "<file>@<device>", sorted
  };
  const std::string chime = (customSounds() / "chime.wav").string();
  const Case cases[] = {
      {R"({"id":"chime","locationIds":["loc_1","loc_2"]})", 200,
       R"({"deviceCount":1,"message":"Đã gửi thông báo tới 1 thiết bị âm thanh"})", {chime + "@Desk A"}},
      {R"({"id":"chime","all":true,"locationIds":["loc_1"]})", 200,
       R"({"deviceCount":3,"message":"Đã gửi thông báo tới 3 thiết bị âm thanh"})",
       {chime + "@<unset>", chime + "@Desk A", chime + "@Desk B"}},
      // The whole id names the file, dots and all.
      {R"({"id":"a.b","locationIds":["loc_4","nope"]})", 200,
       R"({"deviceCount":1,"message":"Đã gửi thông báo tới 1 thiết bị âm thanh"})",
       {(customSounds() / "a.b.wav").string() + "@Desk B"}},
      {R"({"id":"chime","locationIds":["nope"]})", 404, "Không tìm thấy vị trí phù hợp để thông báo", {}},
      {R"({"id":"chime"})", 404, "Không tìm thấy vị trí phù hợp để thông báo", {}},
      {R"({"id":"missing","all":true})", 404, "sound info not found: missing", {}},
      {R"({"id":"../chime","all":true})", 404, "sound info not found: ../chime", {}},
      {R"({"all":true})", 400, "Thiếu ID âm thanh", {}},
      {R"({"id":"chime","all":true,"volume":3})", 400, R"(json: unknown field "volume")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove(root_.path() / "ffplay.log");
    const Reply reply = post("/api/sound/notify", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, success(c.result));
    } else {
      EXPECT_EQ(reply.message(), c.result);
    }
    ASSERT_TRUE(c.players.empty() || waitForStarts(c.players.size()));
    // Every player starts in a task of its own: give a second one a moment
    // to show up before the count is taken.
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> players;
    for (const auto& start : playerStarts()) {
      EXPECT_EQ(start.args.substr(0, start.args.rfind(' ')), "-nodisp -autoexit -v error -volume 100");
      players.push_back(start.args.substr(start.args.rfind(' ') + 1) + "@" + start.device);
    }
    std::sort(players.begin(), players.end());
    EXPECT_EQ(players, c.players);
  }
  EXPECT_EQ(get("/api/sound/notify").message(), "Chỉ hỗ trợ POST");
}

TEST_F(SoundRoutes, MusicReplacesTheDevicesMusicAndStopsByStationOrAll) {
  useFakePlayer();
  ScopedEnv playing("FAKE_FFPLAY_SECONDS", "30");
  seedStations({{"loc_1", "Desk A"}, {"loc_2", "Desk B"}, {"loc_3", ""}});
  const std::string stream = "http://radio.example/live.mp3";

  struct Refusal {
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"url":"","all":true})", "Thiếu URL nhạc"},
      {R"({"all":true})", "Thiếu URL nhạc"},
      {R"({"url":"file:///etc/passwd","all":true})", "URL nhạc không hợp lệ"},
      {R"({"url":"/home/me/song.mp3","all":true})", "URL nhạc không hợp lệ"},
      {R"({"url":"-i","all":true})", "URL nhạc không hợp lệ"},
      {R"({"url":"http://","all":true})", "URL nhạc không hợp lệ"},
      {R"({"url":"http://radio.example/a.mp3","all":"yes"})",
       "json: cannot unmarshal string into Go struct field PlayURLBody.all of type bool"},
  };
  for (const Refusal& refusal : refusals) {
    const Reply reply = post("/api/sound/play-url", refusal.body);
    EXPECT_EQ(reply.status, 400) << refusal.body;
    EXPECT_EQ(reply.message(), refusal.message) << refusal.body;
  }
  // No station picked is no error; nothing plays.
  const Reply nobody = post("/api/sound/play-url", R"({"url":"HTTPS://radio.example/a.mp3","locationIds":[]})");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.body, success(R"({"message":"Đang khởi tạo phát nhạc tới các thiết bị"})"));

  ASSERT_EQ(post("/api/sound/play-url", R"({"url":")" + stream + R"(","locationIds":["loc_1"],"volume":0})").status,
            200);
  ASSERT_TRUE(waitForStarts(1));
  ASSERT_EQ(post("/api/sound/play-url", R"({"url":")" + stream + R"(","all":true,"volume":55})").status, 200);
  ASSERT_TRUE(waitForStarts(4));
  auto starts = playerStarts();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].args, "-nodisp -autoexit -v error -volume 30 " + stream);
  EXPECT_EQ(starts[0].device, "Desk A");
  std::map<std::string, int> playerOf;  // device -> pid of the second round
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].args, "-nodisp -autoexit -v error -volume 55 " + stream);
    playerOf[starts[i].device] = starts[i].pid;
  }
  ASSERT_EQ(playerOf.size(), 3u);
  // The second music on Desk A ended the first.
  EXPECT_TRUE(testsupport::Eventually([&] { return !alive(starts[0].pid); }, 5s));

  struct Stop {
    std::string query;
    std::string message;
    std::vector<std::string> stopped;  // devices whose music ends
  };
  const Stop stops[] = {
      // Not exactly "true": the music of the default device (no station named).
      {"?all=TRUE", "Đã dừng nhạc tại vị trí này", {"<unset>"}},
      {"?locationId=nope", "Đã dừng nhạc tại vị trí này", {}},
      {"?locationId=loc_1", "Đã dừng nhạc tại vị trí này", {"Desk A"}},
      {"?all=true", "Đã dừng toàn bộ nhạc nền", {"Desk B"}},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.query);
    const Reply reply = get("/api/sound/stop" + stop.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, success(R"({"message":")" + stop.message + R"("})"));
    for (const std::string& device : stop.stopped) {
      EXPECT_TRUE(testsupport::Eventually([&] { return !alive(playerOf[device]); }, 5s)) << device;
      playerOf.erase(device);
    }
    for (const auto& [device, pid] : playerOf) EXPECT_TRUE(alive(pid)) << device;
  }
}

}  // namespace
