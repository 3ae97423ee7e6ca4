#include "sound_world.h"

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fakes/stand_ins.h"
#include "platform/process.h"
#include "support/wait.h"

namespace cameratest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SoundRoutesTest::SoundRoutesTest() {
  std::signal(SIGPIPE, SIG_IGN);
  // systemSounds() lies under workFolder(), so creating it also creates the work folder that the
  // constructor moves into below.
  for (const fs::path& folder : {systemSounds(), customSounds(), tempFolder(), toolsFolder()}) {
    fs::create_directories(folder);
  }
  // The ScopedEnv objects are kept in soundEnv_ so that they live as long as the fixture does.
  soundEnv_.push_back(std::make_unique<testsupport::ScopedEnv>("TMPDIR", tempFolder().string()));
  soundEnv_.push_back(std::make_unique<testsupport::ScopedEnv>("KIVANDOR_LIBS_DIR", toolsFolder().string()));
  soundEnv_.push_back(
      std::make_unique<testsupport::ScopedEnv>("FAKE_FFPLAY_LOG", (root_.path() / "ffplay.log").string()));
  // The previous folder is saved before the change so that the destructor can return to it.
  previousWorkFolder_ = fs::current_path();
  fs::current_path(workFolder());
}

SoundRoutesTest::~SoundRoutesTest() { fs::current_path(previousWorkFolder_); }

void SoundRoutesTest::seedStations(const std::vector<std::pair<std::string, std::string>>& devices) {
  // A station without cameras does not survive the load: each gets one.
  std::vector<models::Camera> cameras;
  std::vector<models::Location> stations;
  for (const auto& [id, device] : devices) {
    cameras.push_back(testsupport::MakeCamera("cam_" + id, "rtsp://127.0.0.1:8554/" + id));
    models::Location station = testsupport::MakeStation(id, {cameras.back().id});
    station.audioDevice = device;
    stations.push_back(station);
  }
  seed(cameras, stations);
}

void SoundRoutesTest::useFakePlayer() { fakes::InstallStandIn("ffplay", toolsFolder()); }

std::vector<SoundRoutesTest::PlayerStart> SoundRoutesTest::playerStarts() const {
  std::error_code ec;
  const fs::path log = root_.path() / "ffplay.log";
  // A missing log means the player never started, so the result is an empty list and not an error.
  if (!fs::exists(log, ec)) return {};
  std::vector<PlayerStart> starts;
  for (const std::string& line : base::Split(testsupport::ReadFile(log), "\n")) {
    const std::vector<std::string> fields = base::Split(line, "|");
    // A line that does not split into exactly three fields is skipped, such as the empty piece
    // after the last newline. std::stoi throws if the pid field is not a number.
    if (fields.size() == 3) starts.push_back({std::stoi(fields[0]), fields[1], fields[2]});
  }
  return starts;
}

bool SoundRoutesTest::waitForStarts(size_t count) const {
  // Uses >= so that extra starts still pass, and polls for up to 10 seconds.
  return testsupport::Eventually([&] { return playerStarts().size() >= count; }, 10s);
}

std::vector<std::string> SoundRoutesTest::filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a missing folder gives an empty list instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void makeTone(const fs::path& path, double seconds, int rate, int channels) {
  fs::create_directories(path.parent_path());
  // std::to_string of a double gives six decimals, so 1.5 seconds becomes "duration=1.500000". The
  // -y flag overwrites an existing file.
  auto made = platform::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
                                 std::to_string(seconds),
                             "-ac", std::to_string(channels), path.string()},
                            60s);
  if (!made || !made->status.ok()) throw std::runtime_error("ffmpeg could not make " + path.string());
}

AudioFacts probeAudio(const fs::path& path) {
  AudioFacts facts;
  auto ran = platform::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                            "-show_entries", "format=duration", "-of", "json", path.string()},
                           30s);
  // On failure the result keeps its defaults: -1 seconds, rate 0, 0 channels and an empty codec.
  if (!ran || !ran->status.ok()) return facts;
  // Parses without exceptions, so text that is not JSON gives a discarded value and fails
  // is_object().
  const auto json = nlohmann::json::parse(ran->out, nullptr, false);
  if (!json.is_object() || json["streams"].empty()) return facts;
  const auto& stream = json["streams"][0];
  facts.codec = stream.value("codec_name", "");
  // ffprobe writes sample_rate and duration as JSON strings, so they are converted with stoi and
  // stod.
  facts.rate = std::stoi(stream.value("sample_rate", "0"));
  facts.channels = stream.value("channels", 0);
  facts.seconds = std::stod(json["format"].value("duration", "-1"));
  return facts;
}

bool playedInto(const fs::path& file, size_t minBytes, std::chrono::milliseconds timeout) {
  return testsupport::Eventually(
      [&] {
        std::error_code ec;
        // On error, file_size returns the largest uintmax_t, so the size test passes and the ec
        // test is what rejects the file.
        if (fs::file_size(file, ec) < minBytes || ec) return false;
        // Any single nonzero byte counts as played sound.
        return testsupport::ReadFile(file).find_first_not_of('\0') != std::string::npos;
      },
      timeout);
}

}  // namespace cameratest
