/*
 * Plays sounds and music by starting one ffplay process per playback, with the volume and, when
 * given, the output device. A sound id is cut down to a bare file name and resolved to a .wav file
 * among the custom assets, else among the system sounds. Music players sit in musicByDevice under
 * musicMu, one per device, so a new track or a stop kills the previous one. Each started player
 * goes to a background watcher that drains its error output, waits for it to exit and, for music,
 * drops its map entry. The HTTP handler maps query parameters onto PlaySoundByID.
 */
#include "media/sound.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api.h"
#include "app/app.h"
#include "app/log.h"
#include "app/task.h"
#include "base/strings.h"
#include "platform/process.h"
#include "tools/tool_paths.h"

namespace media {

namespace fs = std::filesystem;

namespace {

// The spacing between starts in PlaySoundByIDRepeated; starts are scheduled on a fixed grid, so a
// late start does not push later ones back.
constexpr auto kRepeatInterval = std::chrono::milliseconds(1200);
// Used when the caller passes a volume of 0 or less; ffplay's -volume takes 0 to 100.
constexpr int kDefaultMusicVolume = 30;
constexpr int kDefaultSoundVolume = 100;
// ffplay's error output kept for the log; a player that talks endlessly
// must not grow the service.
constexpr size_t kStderrKept = 16 * 1024;
const fs::path kSystemSoundsFolder = fs::path("assets") / "sounds" / "audios" / "system";

// Shared between the music map and the watcher task, so the process object outlives its removal
// from the map until the watcher has waited for it.
struct Player {
  std::unique_ptr<platform::Process> process;
};

std::mutex musicMu;
std::map<std::string, std::shared_ptr<Player>> musicByDevice;

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// The id's last path element: an id never leaves the sound folders.
std::string soundName(const std::string& id) {
  std::string_view name(id);
  // Example: "C:\\x\\beep" loses "C:" here and "\\x\\" below, leaving "beep"; "../beep.mp3" leaves
  // "beep.mp3".
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);  // a drive prefix
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// With no dot, rfind gives npos and the whole name is kept; "a.b.c" gives "a.b".
std::string withoutExtension(const std::string& name) { return name.substr(0, name.rfind('.')); }

enum class Presence { Present, Missing, Unknown };

// Only ENOENT counts as Missing; any other stat failure, such as a permission error, is Unknown,
// so soundFile does not fall back to a system sound while a custom file may exist.
Presence presence(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Missing : Presence::Unknown;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

void killPlayer(const std::shared_ptr<Player>& player) {
  if (player && player->process) player->process->Kill();
}

// Collects the player's error output, waits for its end and, for music,
// removes the device's entry when it still names this player.
void watchPlayer(std::shared_ptr<Player> player, std::string source, std::string device, bool music) {
  std::string errors;
  char buffer[4096];
  // Reads until end of stream or a read error; output past kStderrKept is still read and dropped,
  // so the player never blocks on a full pipe.
  for (;;) {
    auto n = player->process->ReadStderr(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    if (errors.size() < kStderrKept) errors.append(buffer, std::min(*n, kStderrKept - errors.size()));
  }
  const platform::ExitStatus status = player->process->Wait();
  const std::string trimmed(base::TrimSpace(errors));
  // A clean exit is not logged even when it printed something, and a failed exit with no output is
  // not logged either.
  if (!status.ok() && !trimmed.empty()) {
    log().Warn().Str("stderr", trimmed).Str("source", source).Msg("[recorder] ffplay finished with error");
  }
  if (!music) return;
  std::lock_guard lock(musicMu);
  auto it = musicByDevice.find(device);
  // The pointer comparison keeps the watcher of a replaced player from erasing the newer player
  // that PlayAudioSource stored under the same device.
  if (it != musicByDevice.end() && it->second == player) musicByDevice.erase(it);
}

int volumeParam(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "" and "30x" give 0, which PlayAudioSource turns into the
  // default volume; "-5" parses and gets the default the same way.
  return ec == std::errc() && ptr == end ? value : 0;
}

// The file of the name among the custom sounds, else, when no custom file
// of that name exists, among the system sounds.
std::optional<fs::path> soundFile(const std::string& fileName) {
  fs::path path = fs::path(app::CustomAssetsDir()) / fileName;
  if (presence(path) == Presence::Missing) path = kSystemSoundsFolder / fileName;
  if (presence(path) != Presence::Present) return std::nullopt;
  return path;
}

}  // namespace

base::Status PlaySoundByID(const std::string& id, const std::string& device, int volume) {
  // A sound saved under "a.b" lies in "a.b.wav": the whole name is looked
  // up first, then the name without its extension ("beep.mp3" plays
  // "beep.wav").
  const std::string name = soundName(id);
  const std::string stem = withoutExtension(name);
  std::optional<fs::path> path;
  // When the name has no extension, this first lookup is skipped, because it would find the same
  // file as the second.
  if (stem != name) path = soundFile(name + ".wav");
  if (!path) path = soundFile(stem + ".wav");
  if (!path) return base::Fail("sound info not found: " + stem);
  return PlayAudioSource(path->string(), device, volume, false);
}

void PlaySoundByIDRepeated(const std::string& id, const std::string& device, int volume, int count) {
  if (count <= 0) return;
  app::Go([id, device, volume, count] {
    // Sleeping until a deadline that grows by the interval keeps the starts 1.2 s apart without
    // drift. PlaySoundByID returns once ffplay starts, so a sound longer than the interval
    // overlaps the next one.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      (void)PlaySoundByID(id, device, volume);
      if (i + 1 < count) {
        next += kRepeatInterval;
        std::this_thread::sleep_until(next);
      }
    }
  });
}

base::Status PlayAudioSource(const std::string& source, const std::string& device, int volume, bool music) {
  if (source.empty()) return base::Fail("source is empty");
  if (volume <= 0) volume = music ? kDefaultMusicVolume : kDefaultSoundVolume;
  platform::ProcessOptions options;
  options.argv = {tools::getBinaryPath("ffplay"), "-nodisp", "-autoexit", "-v", "error", "-volume",
                  std::to_string(volume), source};
  // An empty device sets no variable, leaving SDL to pick its default output.
  if (!device.empty()) options.env.emplace_back("SDL_AUDIO_DEVICE_NAME", device);
  options.stderrMode = platform::StreamMode::Pipe;
  log().Debug().Str("command", commandLine(options.argv)).Msg("[recorder] executing ffplay");

  auto player = std::make_shared<Player>();
  // Captures options and player by reference; it is called only inside this function, while both
  // are still in scope.
  auto start = [&]() -> base::Status {
    auto started = platform::Process::Start(options);
    if (!started) {
      log().Error().Err(started.error()).Str("stderr", "").Msg("[recorder] failed to start ffplay");
      return std::unexpected(started.error());
    }
    player->process = std::move(*started);
    return base::Ok();
  };
  if (music) {
    // Starting under the lock keeps a stop that comes meanwhile from missing
    // the new player.
    std::lock_guard lock(musicMu);
    // operator[] inserts an empty entry for a new device, which killPlayer ignores and erase
    // removes again. If start then fails, the previous player is already killed and the device is
    // left with no music.
    killPlayer(musicByDevice[device]);
    musicByDevice.erase(device);
    if (auto st = start(); !st) return st;
    musicByDevice[device] = player;
  } else if (auto st = start(); !st) {
    return st;
  }
  // The watcher gets its own copies. It runs for sounds and music alike, but only touches the map
  // for music.
  app::Go([player, source, device, music] { watchPlayer(player, source, device, music); });
  return base::Ok();
}

void StopAllMusic() {
  std::lock_guard lock(musicMu);
  // The watchers of killed players still run until their process exits, but they find no entry to
  // remove.
  for (auto& [device, player] : musicByDevice) killPlayer(player);
  musicByDevice.clear();
}

void StopMusicOnDevice(const std::string& device) {
  std::lock_guard lock(musicMu);
  auto it = musicByDevice.find(device);
  if (it == musicByDevice.end()) return;
  killPlayer(it->second);
  musicByDevice.erase(it);
}

void playAudioHandler(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.query("id");
  // The first non-empty parameter wins: id, then name, then path.
  if (id.empty()) id = r.query("name");
  if (id.empty()) id = r.query("path");
  const std::string device = r.query("device");
  const int volume = volumeParam(r.query("volume"));
  if (id.empty()) {
    api::Error(w, 400, "missing id param");
    return;
  }
  if (auto played = PlaySoundByID(id, device, volume); !played) {
    log().Error().Err(played.error()).Str("id", id).Str("device", device).Msg("[recorder] failed to play audio");
    // Any failure to find or start the sound answers 404 with the error text.
    api::Error(w, 404, played.error());
    return;
  }
  // The reported volume is the parsed value, so 0 means the default volume was used.
  api::Success(w, api::Json{{"id", id}, {"device", device}, {"volume", volume}, {"message", "system is playing audio"}});
}

}  // namespace media
