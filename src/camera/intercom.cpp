// The intercom: the request body is live audio, played by ffplay on a
// station's speaker as it arrives.
//
// A speaker plays one intercom at a time: the device is held from the
// request until its player has ended, and a second intercom for it is
// refused meanwhile. The player starts with the first bytes of audio, so a
// request that holds its body back holds no player.

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "base/strings.h"
#include "camera/refusal.h"
#include "camera/sound_routes.h"
#include "platform/process.h"
#include "tools/tool_paths.h"

namespace camera {

namespace {

constexpr size_t kChunkBytes = 16 * 1024;
// The player's error output kept for the log.
constexpr size_t kStderrKept = 16 * 1024;
// Intercoms at once, whatever devices they name (a device name is the
// client's word): more than any machine has stations.
constexpr size_t kMaxIntercoms = 16;
// After the audio has ended the player plays out what it holds (about a
// second); one still running this long after is ended.
constexpr std::chrono::milliseconds kPlayOutDeadline{30'000};
// The longest device name quoted in a refusal.
constexpr size_t kMaxQuotedDevice = 64;

// The devices whose intercom runs.
std::mutex busyDevicesMu;
std::set<std::string>& busyDevices() {
  static auto& devices = *new std::set<std::string>();
  return devices;
}

// A device held for one intercom, let go when the object goes.
class DeviceHold {
 public:
  explicit DeviceHold(std::string device) : device_(std::move(device)) {}
  ~DeviceHold() {
    std::lock_guard lock(busyDevicesMu);
    busyDevices().erase(device_);
  }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

 private:
  std::string device_;
};

std::expected<std::unique_ptr<DeviceHold>, Refusal> holdDevice(const std::string& device) {
  std::lock_guard lock(busyDevicesMu);
  if (busyDevices().contains(device)) {
    return std::unexpected(
        plainRefusal(409, "Thiết bị đang phát một intercom khác: " + base::Shorten(device, kMaxQuotedDevice)));
  }
  if (busyDevices().size() >= kMaxIntercoms) {
    return std::unexpected(plainRefusal(503, "Đang có quá nhiều intercom cùng lúc"));
  }
  busyDevices().insert(device);
  return std::make_unique<DeviceHold>(device);
}

// The device reaches the player the way every sound's does: SDL takes it
// from the environment (ffplay has no option naming an output device).
base::Result<std::shared_ptr<platform::Process>> startIntercomPlayer(const std::string& device) {
  platform::ProcessOptions options;
  options.argv = {tools::getBinaryPath("ffplay"), "-nodisp", "-autoexit", "-v", "error", "-i", "pipe:0"};
  if (!device.empty()) options.env.emplace_back("SDL_AUDIO_DEVICE_NAME", device);
  options.stdinMode = platform::StreamMode::Pipe;
  options.stderrMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) return std::unexpected(started.error());
  return std::shared_ptr<platform::Process>(std::move(*started));
}

// Collects the player's error output and logs it when the player failed.
void watchPlayer(const std::shared_ptr<platform::Process>& player, const std::string& device) {
  std::string errors;
  char buffer[4096];
  for (;;) {
    auto n = player->ReadStderr(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    if (errors.size() < kStderrKept) errors.append(buffer, std::min(*n, kStderrKept - errors.size()));
  }
  const platform::ExitStatus status = player->Wait();
  const std::string trimmed(base::TrimSpace(errors));
  if (!status.ok() && !trimmed.empty()) {
    app::Log().Warn().Str("stderr", trimmed).Str("device", device).Msg("[api] intercom ffplay finished with error");
  }
}

// Lets the player play out what it holds once the audio has ended.
void finishPlayer(platform::Process& player) {
  player.CloseStdin();
  if (player.WaitFor(kPlayOutDeadline)) return;
  player.Kill();
  player.Wait();
}

// The whole reply, sent at once with its length, so that the client has it
// while it still sends the body (which stays unread until the relay reads
// it).
void replyNow(net::ResponseWriter& w, const std::string& device) {
  w.EnableFullDuplex();
  const api::ApiResponse reply{"SUCCESS", api::Json{{"message", "Đang truyền dẫn Micro tới thiết bị: " + device}},
                               std::nullopt};
  const base::Result<std::string> encoded = api::TryEncodeJSON(reply);
  if (encoded) w.Header().Set("Content-Length", std::to_string(encoded->size() + 1));
  api::WriteEncodedJSON(w, 200, encoded);
  w.Flush();
}

// Passes body pieces to the player until the body ends, the client goes away
// or the player stops reading.
void relayBody(net::BodyReader& body, platform::Process& player, std::vector<char>& chunk) {
  for (;;) {
    auto n = body.Read(chunk.data(), chunk.size());
    if (!n || *n == 0) return;
    if (!player.WriteStdin(std::string_view(chunk.data(), *n))) return;
  }
}

}  // namespace

void intercomHandler(net::ResponseWriter& w, net::Request& r) {
  std::string device = r.query("device");
  // A named station's device wins, also when it is the default output.
  if (auto stationDevice = stationAudioDevice(r.query("locationId"))) device = *stationDevice;
  auto hold = holdDevice(device);
  if (!hold) return answer(w, r, hold.error());

  // The body is a live stream: its length has no bound, the pipe to the
  // player holds back a client that sends faster than it plays. Reading it
  // also asks a client that waits for "100 Continue" for its body.
  net::BodyReader& body = r.bodyStream(std::numeric_limits<size_t>::max());
  std::vector<char> chunk(kChunkBytes);
  auto first = body.Read(chunk.data(), chunk.size());
  // No audio came: there is nothing to play.
  if (!first || *first == 0) return replyNow(w, device);

  auto player = startIntercomPlayer(device);
  if (!player) return api::Error(w, 500, "Không thể bắt đầu intercom: " + player.error().message());
  app::Go([player = *player, device] { watchPlayer(player, device); });
  (void)(*player)->WriteStdin(std::string_view(chunk.data(), *first));
  replyNow(w, device);
  relayBody(body, **player, chunk);
  finishPlayer(**player);
}

}  // namespace camera
