// What bringing a proof to its "local" stage costs next to the least it
// could: a 60-second 1080p H.265 recording transcoded by the transcoder's
// worker (queue, cloud record and link from the cloud stand-in, FFmpeg with
// its progress read, the hash, the job file writes), against the same
// FFmpeg command run by hand on the same file. Both run side by side in
// each iteration, with the software encoder.
//
// Counters: worker_ms and hand_ms (mean per iteration), ratio = worker /
// hand. Aim: ratio <= 1.05.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "capture/gpu_manager.h"
#include "fakes/cloud_video.h"
#include "fakes/cloud_world.h"
#include "jobs/jobs.h"
#include "jobs/transcode_jobs.h"
#include "platform/process.h"
#include "media/storage.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "video/transcode_command.h"
#include "video/transcoder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProof = "bench-hevc";

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool makeRecording(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto run = platform::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=1920x1080:rate=30:duration=60", "-c:v", "libx265", "-preset", "ultrafast",
                            "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-y", path.string()},
                           std::chrono::minutes(10));
  return run && run->status.ok();
}

std::string waitForEnd() {
  const auto deadline = Clock::now() + 10min;
  while (Clock::now() < deadline) {
    auto job = jobs::CopyTranscodeJob(kProof);
    if (job && (job->transcodeStatus == "SUCCESS" || job->transcodeStatus == "ERROR")) {
      return job->transcodeStatus == "SUCCESS" ? "" : job->transcodeError;
    }
    std::this_thread::sleep_for(1ms);
  }
  return "the job did not end";
}

void queueFreshJob() {
  auto job = std::make_shared<models::TranscodeJob>();
  job->proofId = kProof;
  job->targetStage = "local";
  job->transcodeStatus = "DOWNLOADING";
  job->transcodeStartTime = base::Now();
  jobs::AddTranscodeJob(job);
  video::EnqueueTranscode(kProof);
}

void BM_TranscodeSixtySecondsAgainstFFmpeg(benchmark::State& state) {
  fakes::CloudWorld cloud;
  const fs::path dir = cloud.dir();
  fs::create_directories(dir / "tmp");
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  setenv("TZ", "<+07>-7", 1);
  tzset();
  if (auto stored = media::saveConfigPath((dir / "videos").string()); !stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  // Manual hardware settings in the store: the software encoder, no probes.
  store::loadConfig();
  models::AppSettings hardware;
  const base::Status saved = store::UpdateAndSave([&](store::Config& config) {
    config.Settings.isManualHW = true;
    config.Settings.ffmpegBinary = "ffmpeg";
    config.Settings.h264Encoder = "libx264";
    hardware = config.Settings;
  });
  if (!saved) {
    state.SkipWithError(saved.error().message().c_str());
    return;
  }
  capture::EnsureHWCapabilities();
  capture::SyncConfigToInternal(hardware);
  jobs::LoadJobRegistries();

  // The proof was recorded here; the cloud knows it and keeps its video.
  const fs::path day = dir / "videos" / "2025" / "03" / "01";
  const fs::path recording = day / (std::string(kProof) + ".mp4");
  if (!makeRecording(recording)) {
    state.SkipWithError("making the recording failed");
    return;
  }
  cloud.cloud().video().Seed({{"proofId", kProof},
                              {"cameraRole", "single"},
                              {"fileName", std::string(kProof) + ".mp4"},
                              {"createdAt", "2025-03-01T09:59:58+07:00"},
                              {"status", "recorded"},
                              {"isCloud", true},
                              {"recorded", {{"videoCodec", "hevc"}, {"duration", 60}}}},
                             testsupport::ReadFile(recording));
  const fs::path output = day / (std::string(kProof) + "_transcode.mp4");
  const fs::path byHand = dir / "hand.mp4";
  const auto handArgs = [&] {
    std::vector<std::string> argv = {app::GetFFmpegPath()};
    for (auto& arg : video::transcodeArgs(argv[0], "libx264", "", recording.string(), byHand.string())) {
      argv.push_back(std::move(arg));
    }
    return argv;
  }();

  double workerMillis = 0;
  double handMillis = 0;
  for (auto _ : state) {
    fs::remove(output);
    ::sync();
    const auto workerStart = Clock::now();
    queueFreshJob();
    if (const std::string failed = waitForEnd(); !failed.empty()) {
      state.SkipWithError(("the transcode failed: " + failed).c_str());
      return;
    }
    workerMillis += millisSince(workerStart);

    ::sync();
    const auto handStart = Clock::now();
    auto ran = platform::Run(handArgs, 10min);
    handMillis += millisSince(handStart);
    if (!ran || !ran->status.ok()) {
      state.SkipWithError("FFmpeg by hand failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["worker_ms"] = workerMillis / n;
  state.counters["hand_ms"] = handMillis / n;
  state.counters["ratio"] = workerMillis / handMillis;
}

BENCHMARK(BM_TranscodeSixtySecondsAgainstFFmpeg)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
