// Playback of a 100 MB local clip through /api/video/playback against nginx
// serving the same file with sendfile, side by side in one run: one
// keep-alive client reads the file from start to end in byte ranges of the
// size given, as a player does, alternately from each server, so that
// whatever else the machine does weighs on both alike. Reported: the
// throughput of each and the service's share of nginx's ("ratio"; the aim is
// at least 0.9).
//
// nginx (Debian's nginx-light) is started by the benchmark on a free
// loopback port with a configuration of its own, and dies with it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "api/api.h"
#include "db/db.h"
#include "media/storage.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
#include "playback/video_playback.h"
#include "server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kClipBytes = 100 * 1024 * 1024;
constexpr size_t kMaxHead = 8192;

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

// One keep-alive connection that asks for byte ranges and reads each reply
// whole (its body dropped as it arrives).
class RangeClient {
 public:
  explicit RangeClient(uint16_t port) : port_(port), buffer_(1024 * 1024, '\0') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RangeClient() { ::close(fd_); }

  // The body's length of the 206 reply to the range.
  size_t Get(const std::string& target, size_t first, size_t last) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    // Only the head is kept; the body is counted as it arrives, whether it
    // comes with the head or after it.
    std::string head;
    size_t have = 0;
    while (true) {
      const std::string_view piece = receive();
      const size_t before = head.size();
      head.append(piece.substr(0, std::min<size_t>(piece.size(), kMaxHead)));
      const size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        have = piece.size() - (end + 4 - before);
        head.resize(end + 4);
        break;
      }
      if (head.size() >= kMaxHead) throw std::runtime_error("head too long");
    }
    if (head.compare(0, 12, "HTTP/1.1 206") != 0) throw std::runtime_error("not a range reply: " + head);
    const size_t lengthAt = head.find("Content-Length: ");
    if (lengthAt == std::string::npos) throw std::runtime_error("no length: " + head);
    const size_t length = std::stoull(head.substr(lengthAt + 16));
    while (have < length) have += receive().size();
    if (have != length) throw std::runtime_error("reply ran into the next one");
    return length;
  }

 private:
  std::string_view receive() {
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (got <= 0) throw std::runtime_error("connection closed");
    return {buffer_.data(), static_cast<size_t>(got)};
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

// The service's side, in a process of its own as nginx runs in its own: the
// settings database with the storage folder chosen, and the playback route.
net::Handler playbackService(const fs::path& root, const fs::path& storage) {
  if (!db::InitAt(root / "data") || !media::saveConfigPath(storage.string())) std::_Exit(1);
  api::HandleFunc("api/video/playback", playback::PlaybackHandler);
  return [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); };
}

// The clip in a storage folder, served by the service's playback route and
// by nginx.
class Servers {
 public:
  Servers() {
    storage_ = temp_.path() / "videos";
    fs::create_directories(storage_);
    clip_ = storage_ / "clip.mp4";
    {
      std::ofstream out(clip_, std::ios::binary);
      std::string block(1024 * 1024, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (size_t written = 0; written < kClipBytes; written += block.size()) out.write(block.data(), block.size());
    }
    std::tie(servicePid_, servicePort_) =
        bench::StartServerProcess([this] { return playbackService(temp_.path(), storage_); });
    startNginx();
  }
  ~Servers() {
    for (const pid_t pid : {nginxPid_, servicePid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  uint16_t servicePort() const { return servicePort_; }
  uint16_t nginxPort() const { return nginxPort_; }
  std::string serviceTarget() const { return "/api/video/playback?path=" + net::QueryEscape(clip_.string()); }

 private:
  void startNginx() {
    const fs::path prefix = temp_.path() / "nginx";
    fs::create_directories(prefix / "logs");
    nginxPort_ = freePort();
    const fs::path conf = prefix / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
                        << (prefix / "nginx.pid").string() << ";\nerror_log "
                        << (prefix / "logs" / "error.log").string()
                        << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                        << "  keepalive_requests 100000000;\n  keepalive_timeout 600s;\n"
                        << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
                        << "  server {\n    listen 127.0.0.1:" << nginxPort_ << ";\n    root " << storage_.string()
                        << ";\n  }\n}\n";
    const std::string prefixArg = prefix.string(), confArg = conf.string(),
                      logArg = (prefix / "logs" / "error.log").string();
    nginxPid_ = ::fork();
    if (nginxPid_ < 0) throw std::runtime_error("fork");
    if (nginxPid_ == 0) {
      // nginx dies with the benchmark, however the benchmark ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp("nginx", "nginx", "-p", prefixArg.c_str(), "-c", confArg.c_str(), "-e", logArg.c_str(), nullptr);
      std::_Exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      try {
        RangeClient probe(nginxPort_);
        probe.Get("/clip.mp4", 0, 0);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("nginx did not start (is nginx-light installed?)");
  }

  testsupport::TempDir temp_;
  fs::path storage_;
  fs::path clip_;
  pid_t servicePid_ = -1;
  uint16_t servicePort_ = 0;
  pid_t nginxPid_ = -1;
  uint16_t nginxPort_ = 0;
};

// Time spent on one range request, in seconds.
double timedGet(RangeClient& client, const std::string& target, size_t first, size_t last) {
  const auto start = Clock::now();
  if (client.Get(target, first, last) != last - first + 1) throw std::runtime_error("short range");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Made by main before the benchmarks run.
Servers* servers = nullptr;

void BM_PlaybackAgainstNginx(benchmark::State& state) {
  const size_t rangeBytes = static_cast<size_t>(state.range(0)) * 1024;
  double serviceSeconds = 0;
  double nginxSeconds = 0;
  try {
    RangeClient service(servers->servicePort());
    RangeClient nginx(servers->nginxPort());
    // Each range from both servers in turn, so that the load of the moment
    // weighs on both.
    for (auto _ : state) {
      for (size_t first = 0; first < kClipBytes; first += rangeBytes) {
        const size_t last = std::min(first + rangeBytes, kClipBytes) - 1;
        serviceSeconds += timedGet(service, servers->serviceTarget(), first, last);
        nginxSeconds += timedGet(nginx, "/clip.mp4", first, last);
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double bytes = static_cast<double>(kClipBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * 2);
  state.counters["service_MBps"] = bytes / serviceSeconds / 1e6;
  state.counters["nginx_MBps"] = bytes / nginxSeconds / 1e6;
  state.counters["ratio"] = nginxSeconds / serviceSeconds;
}
BENCHMARK(BM_PlaybackAgainstNginx)->Arg(256)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // The servers' processes start while this process has a single thread.
  Servers running;
  servers = &running;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
