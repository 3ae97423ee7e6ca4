// What continuous capture costs: the service's own CPU and memory while
// cameras capture in the light form (stream copy into segments), and the CPU
// and memory of each FFmpeg capture process. The cameras are live RTSP
// sources on this machine (the test RTSP source, 720p at 2 Mbit/s).
//
// Counters per run (a window of kWindow after a warm-up):
//   service_cpu_pct          CPU of this process, percent of one core
//   service_rss_mb           resident memory of this process
//   ffmpeg_cpu_pct_per_cam   mean CPU of one capture process, percent of one core
//   ffmpeg_rss_mb_per_cam    mean resident memory of one capture process

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "capture/recorder.h"
#include "capture/recorder_settings.h"
#include "fakes/rtsp_source.h"
#include "platform/process.h"
#include "process_cpu.h"
#include "store/store.h"
#include "support/process_status.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;

double cpuSecondsOfSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of a process, in seconds.
double cpuSecondsOf(int pid) { return std::chrono::duration<double>(bench::cpuTime(pid)).count(); }

double rssMegabytesOf(int pid) {
  return static_cast<double>(testsupport::ProcessStatusField(pid, "VmRSS").value_or(0)) / 1024.0;
}

struct Folders {
  std::filesystem::path root;
  Folders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    setenv("APPDATA", (root / "roaming").c_str(), 1);
    setenv("KIVANDOR_DATA_DIR", (root / "data").c_str(), 1);
  }
  ~Folders() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void configureRecorder() {
  capture::RecorderDeps deps = capture::DefaultRecorderDeps();
  deps.ensureCapabilities = [] {};
  deps.broadcast = [](const std::string&, const api::Json&) {};
  deps.streamingServerURL = "http://127.0.0.1:9";  // nothing listens: registrations fail at once
  deps.ffmpegPath = [] { return platform::LookPath("ffmpeg"); };
  capture::SetRecorderDeps(deps);
}

void BM_LightCaptures(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  Folders folders;
  configureRecorder();
  fakes::RtspSource::Options options;
  options.width = 1280;
  options.height = 720;
  options.bitrate = 2000;
  options.pattern = "snow";
  fakes::RtspSource source(options);
  if (!source.ok()) {
    state.SkipWithError(source.error().c_str());
    return;
  }

  std::vector<models::Camera> list;
  for (int i = 1; i <= cameras; ++i) {
    models::Camera camera;
    camera.id = "cam_" + std::to_string(i);
    camera.name = camera.id;
    camera.type = "rtsp";
    camera.mainstream = source.url();
    list.push_back(camera);
  }
  store::Update([&](store::Config& config) {
    config.Cameras = list;
  });

  for (auto _ : state) {
    for (const auto& camera : list) {
      auto started = capture::startLegacyCameraInternal(camera, {{"record", 30}}, false, "h264", 1280, 720, "", "");
      if (!started) {
        state.SkipWithError(started.error().message().c_str());
        capture::StopAllRecorders();
        return;
      }
    }
    std::this_thread::sleep_for(kWarmUp);

    std::vector<int> pids;
    for (const auto& recorder : capture::listRecorders()) pids.push_back(recorder->cmd->pid());
    const double selfBefore = cpuSecondsOfSelf();
    double childrenBefore = 0;
    for (int pid : pids) childrenBefore += cpuSecondsOf(pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    double childrenAfter = 0;
    double childrenRss = 0;
    for (int pid : pids) {
      childrenAfter += cpuSecondsOf(pid);
      childrenRss += rssMegabytesOf(pid);
    }
    const double selfAfter = cpuSecondsOfSelf();
    state.SetIterationTime(elapsed);

    state.counters["service_cpu_pct"] = 100.0 * (selfAfter - selfBefore) / elapsed;
    state.counters["service_rss_mb"] = rssMegabytesOf(::getpid());
    state.counters["ffmpeg_cpu_pct_per_cam"] = 100.0 * (childrenAfter - childrenBefore) / elapsed / pids.size();
    state.counters["ffmpeg_rss_mb_per_cam"] = childrenRss / pids.size();

    state.PauseTiming();
    capture::StopAllRecorders();
    // A stop of all captures refuses every later start, as at the service's
    // end; the next size starts its own.
    capture::AllowRecorderStarts();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_LightCaptures)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
