// The stand-in streaming server as a program of its own, for tests of the
// supervisor: copied into a tools folder under the real program's name, it
// is started the way the service starts the real one.
//
//   go2rtc -c <configuration file>
//
// It serves the stream API of FakeStreamingServer on the address that the
// configuration's "api:" section names under "listen:" (127.0.0.1:1986), or
// on 127.0.0.1:$FAKE_GO2RTC_PORT when that is set (0: any free port), so that
// tests can run side by side. Each start appends one JSON line to
// "starts.jsonl" beside the program: {"pid", "argv", "cwd", "port"}.
//
// Test routes:
//   POST /test/exit?code=N  answers, then exits with code N
//   POST /test/die          answers, then kills itself with SIGKILL
//   POST /test/child        starts "sleep 300" in its own process group and
//                           answers the child's pid

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/streaming_server.h"
#include "net/http.h"
#include "net/url.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string configPathFrom(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") return args[i + 1];
  }
  return "";
}

// The port of `listen: "host:port"` in the "api:" section.
int apiPortFrom(const std::string& configPath) {
  std::ifstream in(configPath);
  std::string line;
  bool inApi = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') inApi = line.rfind("api:", 0) == 0;
    const size_t key = line.find("listen:");
    if (!inApi || key == std::string::npos) continue;
    const size_t colon = line.rfind(':', line.find('"', line.find('"', key) + 1));
    return std::atoi(line.c_str() + colon + 1);
  }
  return -1;
}

int chosenPort(const std::string& configPath) {
  if (const char* port = std::getenv("FAKE_GO2RTC_PORT")) return std::atoi(port);
  return apiPortFrom(configPath);
}

int startSleeper() {
  char program[] = "/bin/sleep";
  char seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void endSoon(std::function<void()> end) {
  std::thread([end = std::move(end)] {
    std::this_thread::sleep_for(100ms);  // the reply goes out first
    end();
  }).detach();
}

bool testRoutes(net::ResponseWriter& w, net::Request& r) {
  if (!r.path.starts_with("/test/")) return false;
  if (r.path == "/test/exit") {
    int code = 0;
    for (const auto& [key, value] : net::ParseQuery(r.rawQuery)) {
      if (key == "code") code = std::atoi(value.c_str());
    }
    endSoon([code] { std::_Exit(code); });
  } else if (r.path == "/test/die") {
    endSoon([] { ::kill(::getpid(), SIGKILL); });
  } else if (r.path == "/test/child") {
    w.Write(std::to_string(startSleeper()));
    return true;
  } else {
    w.WriteHeader(404);
    return true;
  }
  w.Write("ok");
  return true;
}

void recordStart(const std::vector<std::string>& args, int port) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  nlohmann::json line = {{"pid", ::getpid()}, {"argv", args}, {"cwd", fs::current_path().string()}, {"port", port}};
  std::ofstream out(self.parent_path() / "starts.jsonl", std::ios::app);
  out << line.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int port = chosenPort(configPathFrom(args));
  if (port < 0) return 2;
  fakes::FakeStreamingServer server(port, testRoutes);
  if (!server.listening()) return 3;
  recordStart(args, server.port());
  std::mutex mu;
  std::condition_variable forever;
  std::unique_lock lock(mu);
  forever.wait(lock, [] { return false; });
}
