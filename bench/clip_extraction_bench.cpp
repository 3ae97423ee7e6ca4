// What cutting a proof clip costs next to the least it could: a 60-second
// event cut from one-minute segments (720p H.264 at 2 Mbit/s, as the test
// RTSP source sends) by extractAndQueueEventClip, with the wait for the last
// segment set to 0, against "ffmpeg -f concat -c copy" run by hand on the
// same two segments. Both run side by side in each iteration.
//
// The cut is timed from its call to the job's "SUCCESS" (local mode): the
// part cuts, the join, the duration probe, the hash, the cloud record on the
// cloud stand-in (loopback) and the job file writes.
//
// Counters: cut_ms and concat_ms (mean per iteration), ratio = cut / concat.
// Aim: ratio <= 1.1.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "capture/history.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_world.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "media/storage.h"
#include "platform/process.h"
#include "store/store.h"
#include "support/history_media.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProof = "bench-proof";
const testsupport::MediaShape kSegmentShape{.seconds = 60, .width = 1280, .height = 720, .fps = 25, .kbps = 2000};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool waitForSuccess() {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto job = jobs::CopyJob(kProof);
    if (job && (job->status == "SUCCESS" || job->status == "ERROR")) return job->status == "SUCCESS";
    std::this_thread::sleep_for(200us);
  }
  return false;
}

void BM_CutSixtySecondsAgainstConcat(benchmark::State& state) {
  fakes::CloudWorld cloud;
  const fs::path dir = cloud.dir();
  fs::create_directories(dir / "tmp");
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  if (auto stored = media::saveConfigPath((dir / "videos").string()); !stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  cloud.cloud().api().PutProofVideo({{"proofId", kProof},
                                     {"cameraRole", "single"},
                                     {"fileName", std::string(kProof) + ".mp4"},
                                     {"createdAt", "2025-03-01T10:00:00+07:00"},
                                     {"status", "recording"},
                                     {"isCloud", false}});
  models::Camera camera;
  camera.id = "cam_bench";
  camera.gopSeconds = 2;
  models::AppSettings settings;
  settings.saveMode = "local";
  settings.maxEventDuration = 30;
  store::Update([&](store::Config& config) {
    config.Cameras = {camera};
    config.Settings = settings;
  });
  jobs::JobTimings timings;
  timings.segmentFlushWait = 0s;
  jobs::SetJobTimings(timings);
  jobs::LoadJobRegistries();

  // Two segments; the event from 30 s into the first to 30 s into the next.
  const base::Time first = base::FromLocal(2025, 3, 1, 10, 0, 0);
  std::vector<std::string> segments;
  for (int minute = 0; minute < 2; ++minute) {
    const base::Time start = first + std::chrono::minutes(minute);
    const fs::path path =
        fs::path(capture::GetCameraStorageDir(camera.id, start)) / fmt::format("rec_{:02d}-00.ts", minute);
    testsupport::PutMedia(path, testsupport::MediaKind::Segment, kSegmentShape, start + 60s);
    segments.push_back(path.string());
  }
  const fs::path list = dir / "hand.txt";
  std::string listText;
  for (const auto& segment : segments) listText += jobs::concatListLine(segment);
  testsupport::WriteFile(list, listText);
  const std::string target = (dir / "videos" / "2025" / "03" / "01" / (std::string(kProof) + ".mp4")).string();

  auto event = std::make_shared<models::ActiveEvent>();
  event->proofId = kProof;
  event->locationId = "loc_bench";
  event->cameraId = camera.id;
  event->startTime = first + 30s;
  event->filePath = target;
  event->videoCodec = "h264";
  event->sourceType = "rtsp";
  jobs::AddJob(event);

  double cutMillis = 0;
  double concatMillis = 0;
  for (auto _ : state) {
    // Neither run pays for writing back what the other left in the cache.
    ::sync();
    jobs::ChangeJob(*event, [](models::ActiveEvent& job) { job.status = "EXTRACTING"; });
    const auto cutStart = Clock::now();
    jobs::extractAndQueueEventClip(event, first + 90s);
    if (!waitForSuccess()) {
      state.SkipWithError(("the cut failed: " + jobs::CopyJob(kProof)->error).c_str());
      return;
    }
    cutMillis += millisSince(cutStart);

    ::sync();
    const auto concatStart = Clock::now();
    auto ran = platform::Run({"ffmpeg", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list.string(), "-c",
                              "copy", "-y", (dir / "hand.mp4").string()},
                             60s);
    concatMillis += millisSince(concatStart);
    if (!ran || !ran->status.ok()) {
      state.SkipWithError("the concat by hand failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cut_ms"] = cutMillis / n;
  state.counters["concat_ms"] = concatMillis / n;
  state.counters["ratio"] = cutMillis / concatMillis;
  jobs::SetJobTimings({});
}

BENCHMARK(BM_CutSixtySecondsAgainstConcat)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
