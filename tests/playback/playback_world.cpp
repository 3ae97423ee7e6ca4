#include "playback_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/api.h"
#include "db/db.h"
#include "media/media.h"
#include "media/storage.h"
#include "platform/process.h"
#include "playback/playback.h"
#include "playback/video_playback.h"

namespace playbacktest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void MakeClip(const fs::path& path, const Clip& clip) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> argv = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=" + std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                       ":rate=" + std::to_string(clip.fps) +
                                       ":duration=" + std::to_string(clip.seconds)};
  if (clip.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(clip.seconds)});
  }
  argv.insert(argv.end(), {"-c:v", clip.codec, "-pix_fmt", "yuv420p"});
  if (clip.codec == "libx264" || clip.codec == "libx265") argv.insert(argv.end(), {"-preset", "ultrafast"});
  if (clip.audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.push_back(path.string());
  auto ran = platform::Run(argv, 120s);
  if (!ran || !ran->status.ok()) {
    throw std::runtime_error("ffmpeg could not make " + path.string() + ": " +
                             (ran ? ran->err : ran.error().message()));
  }
}

Probed Probe(const fs::path& path) {
  Probed probed;
  auto ran = platform::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration",
                            "-of", "json", path.string()},
                           30s);
  if (!ran || !ran->status.ok()) return probed;
  const auto json = nlohmann::json::parse(ran->out, nullptr, false);
  if (!json.is_object()) return probed;
  for (const auto& stream : json.value("streams", nlohmann::json::array())) {
    if (stream.value("codec_type", "") == "audio") probed.audio = true;
    if (stream.value("codec_type", "") == "video" && probed.width == 0) {
      probed.width = stream.value("width", 0);
      probed.height = stream.value("height", 0);
    }
  }
  const std::string duration = json.value("format", nlohmann::json::object()).value("duration", "");
  if (!duration.empty()) probed.seconds = std::stod(duration);
  return probed;
}

HeldRequest::HeldRequest(int port, const std::string& target, bool readHead) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small receive window, so that the server's writes block soon.
  const int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send");
  }
  if (!readHead) return;
  char c = 0;
  while (head_.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head_ += c;
}

HeldRequest::~HeldRequest() { HangUp(); }

void HeldRequest::HangUp() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PlaybackWorld::PlaybackWorld(bool openDatabase) : ownDatabase_(openDatabase) {
  fs::create_directories(temp_.path() / "tmp");
  tmpFolder_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", (temp_.path() / "tmp").string());
  storage_ = temp_.path() / "videos";
  fs::create_directories(storage_);
  if (ownDatabase_ && !db::InitAt(temp_.path() / "data")) throw std::runtime_error("database");
  if (!media::saveConfigPath(storage_.string())) throw std::runtime_error("storage setting");
  media::Init();
  playback::Init();
  api::HandleFunc("api/video/playback", playback::PlaybackHandler);
  server_ = std::make_unique<testsupport::RouterServer>();
}

PlaybackWorld::~PlaybackWorld() {
  server_.reset();
  if (ownDatabase_) db::Close();
}

testsupport::HttpResponse PlaybackWorld::Get(const std::string& target, const std::vector<std::string>& headers,
                                          std::chrono::milliseconds timeout) const {
  return testsupport::Request(port(), "GET", target, headers, "", timeout);
}

}  // namespace playbacktest
