/*
 * Sets up the shared fixture for the clip job tests. A World registered as a gtest global
 * environment holds the fake cloud and starts the uploader and the compression worker with short
 * test delays. Each ClipsTest creates its storage and temporary folders, shortens the job timings,
 * loads the job registries and writes a local-mode store config. Helpers place segment files,
 * enter ended-event jobs, poll a job until it reaches a wanted status, and list files that cuts
 * left behind. Timings are shortened in the constructor and reset to defaults in the destructor,
 * so no test inherits another's values.
 */
#include "clips_world.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/partial_file.h"
#include "capture/history.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_world.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "media/compression.h"
#include "media/storage.h"
#include "store/store.h"
#include "support/history_media.h"
#include "support/program_world.h"
#include "support/scratch_folders.h"
#include "uploader/uploader.h"

namespace clips {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct World {
  fakes::CloudWorld cloud;
  World() {
    // The retry delay and hash pause are set before the uploader and compression worker start.
    uploader::SetRetryDelayForTest(20ms);
    uploader::Init();
    media::SetHashPauseForTest(0ms);
    media::startCompressionWorker();
  }
};

// Registering during static initialisation means gtest builds World before any test runs and takes
// ownership of the environment. The pointer is kept only so the call happens.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);

}  // namespace

fakes::FakeCloud& Cloud() { return testsupport::ProgramWorld<World>::get().cloud.cloud(); }

ClipsTest::ClipsTest() {
  fs::create_directories(temporary());
  fs::create_directories(storage());
  // EXPECT rather than ASSERT, so a failed save is reported but construction still finishes.
  EXPECT_TRUE(media::saveConfigPath(storage().string()));
  jobs::JobTimings timings;
  timings.segmentFlushWait = 0s;
  timings.recoveryDelay = 0s;
  timings.firstRetryDelay = 0s;
  timings.uploadIdleLimit = 500ms;
  timings.uploadPoll = 20ms;
  // Zero waits let extraction, recovery and the first retry proceed at once.
  jobs::SetJobTimings(timings);
  jobs::LoadJobRegistries();
  // Each test starts with no cameras or stations until it calls configure itself.
  configure({}, {});
}

ClipsTest::~ClipsTest() { jobs::SetJobTimings({}); }

void ClipsTest::configure(std::vector<models::Camera> cameras, std::vector<models::Location> stations,
                          const std::function<void(models::AppSettings&)>& change) {
  models::AppSettings settings;
  settings.saveMode = "local";
  settings.maxEventDuration = 30;
  settings.deleteFileAfterUpload = false;
  // The callback runs after the defaults are filled in, so it can override any of them.
  if (change) change(settings);
  store::Update([&](store::Config& config) {
    config.Cameras = std::move(cameras);
    config.Locations = std::move(stations);
    config.Settings = settings;
  });
}

void ClipsTest::knownProof(const std::string& proofId) {
  Cloud().api().PutProofVideo({{"proofId", proofId},
                               {"cameraRole", "single"},
                               {"fileName", proofId + ".mp4"},
                               {"createdAt", "2025-03-01T09:59:58+07:00"},
                               {"status", "recording"},
                               {"isCloud", false}});
}

fs::path ClipsTest::putSegment(const std::string& cameraId, base::Time start, std::optional<base::Time> modified,
                               const testsupport::MediaShape& shape) {
  const base::LocalTime local = base::ToLocal(start);
  // The file name uses the local minute and second of start. For example, a start of 10:05:07
  // local gives rec_05-07.ts in that camera's folder for that time.
  const fs::path path = fs::path(capture::GetCameraStorageDir(cameraId, start)) /
                        fmt::format("rec_{:02d}-{:02d}.ts", local.minute, local.second);
  testsupport::PutMedia(path, testsupport::MediaKind::Segment, shape, modified.value_or(start + 60s));
  return path;
}

std::shared_ptr<models::ActiveEvent> ClipsTest::endedEvent(const std::string& proofId, const std::string& cameraId,
                                                           base::Time start, const std::string& target) {
  auto event = std::make_shared<models::ActiveEvent>();
  event->proofId = proofId;
  event->locationId = "loc_1";
  event->cameraId = cameraId;
  event->code = "SPX123";
  event->startTime = start;
  event->videoType = "packing";
  // This is the raw tick count of start since the epoch, in base::Time's own units.
  event->unixNano = start.time_since_epoch().count();
  event->status = std::string(models::kJobExtracting);
  event->filePath = target;
  event->videoCodec = "h264";
  event->sourceType = "rtsp";
  event->width = 160;
  event->height = 120;
  // The job is entered already in the extracting status. The test gets back the same shared object
  // it handed to AddJob.
  jobs::AddJob(event);
  return event;
}

models::ActiveEvent ClipsTest::waitForStatus(const std::string& proofId, std::vector<std::string> wanted) {
  // Polls every 20 ms for up to 60 s. On timeout it records a failure and returns the last copy
  // seen, or a default event when the job vanished.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<models::ActiveEvent> job;
  while (std::chrono::steady_clock::now() < deadline) {
    job = jobs::CopyJob(proofId);
    if (job && std::find(wanted.begin(), wanted.end(), job->status) != wanted.end()) return *job;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << proofId << " never reached the wanted status; it is " << (job ? job->status : "gone") << " "
                << (job ? job->error : "");
  return job.value_or(models::ActiveEvent{});
}

std::vector<std::string> ClipsTest::cutLeftovers() const {
  std::vector<std::string> left = testsupport::ScratchFolders(app::UserConfigDir(), "extract_");
  std::error_code ec;
  // The error_code overloads make a missing folder yield no entries instead of throwing.
  for (fs::directory_iterator it(temporary(), ec), end; !ec && it != end; it.increment(ec)) {
    left.push_back(it->path().string());
  }
  for (fs::recursive_directory_iterator it(storage(), ec), end; !ec && it != end; it.increment(ec)) {
    // In storage, only partial-file names count as leftovers; finished clips are ignored.
    if (base::IsPartialFileName(it->path().filename().string())) left.push_back(it->path().string());
  }
  return left;
}

models::Camera Camera(const std::string& id, double gopSeconds) {
  models::Camera camera;
  camera.id = id;
  camera.name = "Camera " + id;
  camera.type = "rtsp";
  camera.mainstream = "rtsp://127.0.0.1/" + id;
  camera.gopSeconds = gopSeconds;
  return camera;
}

models::Location Station(const std::string& id, std::vector<std::string> cameras) {
  models::Location station;
  station.id = id;
  station.name = "Station " + id;
  station.cameraIds = std::move(cameras);
  return station;
}

}  // namespace clips
