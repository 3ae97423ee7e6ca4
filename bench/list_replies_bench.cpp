// The CPU time the service spends on one GET /api/camera/list and one
// GET /api/location/list, at 20, 50 and 200 cameras (four cameras to a
// station: 5, 12 and 50 stations), against one GET /ui/ (the embedded page)
// in the same run. The service's routes run on the real router in a process
// of their own, so that the CPU it spends is its own; one keep-alive client
// in this process asks as fast as it is answered. The sizes take turns in
// short slices, so that whatever else the machine does weighs on all alike.
// Aims: at 200 cameras each list costs at most 4.5 times what it costs at
// 50 (no faster than the reply grows), and at 20 cameras at most 3 times
// the page (counters *_ratio). Beside them, a fixed reply of 15 KB (the size
// of the 20-camera list) shows what sending that much costs by itself.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "camera/route_table.h"
#include "net/conn.h"
#include "net/router.h"
#include "net/server.h"
#include "store/store.h"
#include "web/web.h"
#include "keep_alive_client.h"
#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCamerasPerStation = 4;
constexpr auto kWarmUp = 200ms;
constexpr auto kMeasured = 3000ms;  // per target
constexpr int kSlices = 6;

// A store of the size: RTSP cameras with both streams, one in five a webcam
// with its capture modes, every camera on one station.
void fillStore(int cameras) {
  store::Update([&](store::Config& config) {
    config.Cameras.clear();
    config.Locations.clear();
    const base::Time created = base::Now() - std::chrono::hours(24 * 30);
    for (int i = 0; i < cameras; ++i) {
      models::Camera camera;
      camera.id = fmt::format("cam_{}", 1000 + i);
      camera.name = fmt::format("Camera bàn đóng gói {}", i);
      camera.createdAt = created + std::chrono::minutes(i);
      camera.updatedAt = created + std::chrono::minutes(2 * i);
      camera.qrWidth = 640;
      camera.scanMode = i % 3 == 0 ? "qr" : "barcode";
      if (i % 5 == 4) {
        camera.type = "webcam";
        camera.mainstream = fmt::format("webview2:device-{:08x}", i);
        camera.capabilities = std::vector<models::CameraCapability>{
            {"mjpeg", 1920, 1080, 5, 30, 30, true}, {"mjpeg", 1280, 720, 5, 30, 30, false},
            {"yuyv422", 640, 480, 1, 30, 15, false}};
        camera.selectedCapability = camera.capabilities.front();
        camera.targetFps = 25;
      } else {
        camera.type = "rtsp";
        camera.mainstream = fmt::format("rtsp://admin:secret@192.168.1.{}:554/cam/realmonitor?channel=1&subtype=0", i % 250);
        camera.substream = fmt::format("rtsp://admin:secret@192.168.1.{}:554/cam/realmonitor?channel=1&subtype=1", i % 250);
        camera.gopSeconds = 2;
        camera.mac = fmt::format("00:1a:2b:3c:{:02x}:{:02x}", i / 256, i % 256);
        camera.serialNumber = fmt::format("SN{:08d}", i);
      }
      config.Cameras.push_back(std::move(camera));
    }
    for (int s = 0; s * kCamerasPerStation < cameras; ++s) {
      models::Location station;
      station.id = fmt::format("loc_{}", 1700000000 + s);
      station.name = fmt::format("Bàn {}", s + 1);
      std::vector<std::string> ids;
      for (int k = 0; k < kCamerasPerStation && s * kCamerasPerStation + k < cameras; ++k) {
        ids.push_back(config.Cameras[static_cast<size_t>(s * kCamerasPerStation + k)].id);
      }
      station.cameraIds = ids;
      station.primaryCameraId = ids.front();
      station.qrcodeCameraId = ids.back();
      station.videoType = "packing";
      station.sortOrder = s;
      station.createdAt = created;
      config.Locations.push_back(std::move(station));
    }
  });
}

// The service's process: the camera module's routes and the page on the
// process-wide router, and a route that sets the store's size.
[[noreturn]] void serveRoutes(int portPipe) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
  camera::registerHandlers();
  net::DefaultRouter().Handle("/ui/", net::StripPrefix("/ui/", web::Handler()));
  // A reply of fixed bytes the size of the 20-camera list: what sending that
  // much costs by itself.
  net::DefaultRouter().Handle("/bench/fixed", [](net::ResponseWriter& w, net::Request&) {
    static const std::string body(15 * 1024, 'x');
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.Write(body);
  });
  net::DefaultRouter().Handle("/bench/size", [](net::ResponseWriter& w, net::Request& r) {
    fillStore(std::stoi(r.query("cameras")));
    w.Write("ok");
  });
  net::Server server("127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
  if (!server.Listen()) std::_Exit(1);
  const uint16_t port = server.Port();
  if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(portPipe);
  (void)server.Serve();
  std::_Exit(0);
}

struct Service {
  pid_t pid = -1;
  uint16_t port = 0;
};

Service& service() {
  static Service s;
  return s;
}


struct Target {
  std::string name;
  std::string path;
  int cameras = 0;  // the store's size while it is asked
};

struct Cost {
  std::chrono::microseconds cpu{0};
  long requests = 0;
  size_t replyBytes = 0;
  double perRequestUs() const { return static_cast<double>(cpu.count()) / static_cast<double>(std::max(1L, requests)); }
};

// Asks the target as fast as it answers for the duration; with `into`, the
// service's CPU time and the requests are added.
void runSlice(bench::KeepAliveClient& client, const Target& target, std::chrono::milliseconds duration, Cost* into) {
  (void)client.Get(fmt::format("/bench/size?cameras={}", target.cameras));
  const auto cpuBefore = bench::cpuTime(service().pid);
  const auto until = Clock::now() + duration;
  long requests = 0;
  size_t bytes = 0;
  while (Clock::now() < until) {
    bytes = client.Get(target.path).size();
    ++requests;
  }
  if (into == nullptr) return;
  into->cpu += bench::cpuTime(service().pid) - cpuBefore;
  into->requests += requests;
  into->replyBytes = bytes;
}

void BM_ListReplies(benchmark::State& state) {
  const std::vector<Target> targets = {
      {"page", "/ui/", 20},
      {"fixed15KB", "/bench/fixed", 20},
      {"cameras20", "/api/camera/list", 20},
      {"cameras50", "/api/camera/list", 50},
      {"cameras200", "/api/camera/list", 200},
      {"stations5", "/api/location/list", 20},
      {"stations12", "/api/location/list", 50},
      {"stations50", "/api/location/list", 200},
  };
  std::map<std::string, Cost> costs;
  bench::KeepAliveClient client(service().port);
  for (auto _ : state) {
    for (const Target& target : targets) runSlice(client, target, kWarmUp, nullptr);
    for (int i = 0; i < kSlices; ++i) {
      for (const Target& target : targets) runSlice(client, target, kMeasured / kSlices, &costs[target.name]);
    }
  }
  for (const auto& [name, cost] : costs) {
    state.counters[name + "_us"] = cost.perRequestUs();
    state.counters[name + "_KB"] = static_cast<double>(cost.replyBytes) / 1024;
  }
  const auto ratio = [&](const std::string& a, const std::string& b) {
    return costs[a].perRequestUs() / costs[b].perRequestUs();
  };
  state.counters["cameras200_to_50_ratio"] = ratio("cameras200", "cameras50");
  state.counters["stations50_to_12_ratio"] = ratio("stations50", "stations12");
  state.counters["cameras20_to_page_ratio"] = ratio("cameras20", "page");
  state.counters["stations5_to_page_ratio"] = ratio("stations5", "page");
  state.counters["cameras20_to_fixed15KB_ratio"] = ratio("cameras20", "fixed15KB");
}
BENCHMARK(BM_ListReplies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The service's process is forked first, while this process has a single
  // thread.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(ports[0]);
    serveRoutes(ports[1]);
  }
  ::close(ports[1]);
  Service& s = service();
  s.pid = pid;
  if (::read(ports[0], &s.port, sizeof s.port) != sizeof s.port) return 1;
  ::close(ports[0]);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
