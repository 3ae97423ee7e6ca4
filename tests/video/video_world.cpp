/*
 * Builds the shared world for the video tests once per program and gives each test its own
 * folders. A global test environment constructs World, which puts the store's hardware settings in
 * manual mode with libx264, loads the job registries, starts the uploader and video modules,
 * registers the camera routes and starts the loopback hub server. Each VideoTest then creates its
 * storage and temporary folders, points media storage at them and shortens the transcoder's waits,
 * and its destructor restores the default timings and libx264. The helpers seed cloud proof
 * records, write clips into the date folder, make and cache clips with FFmpeg, read them back with
 * ffprobe, poll job statuses and send HTTP requests to the server.
 */
#include "video_world.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "camera/route_table.h"
#include "capture/gpu_manager.h"
#include "fakes/cloud_video.h"
#include "fakes/cloud_world.h"
#include "jobs/hooks.h"
#include "jobs/jobs.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "platform/process.h"
#include "media/storage.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/program_world.h"
#include "support/hub_client.h"
#include "uploader/uploader.h"
#include "video/timings.h"
#include "video/video.h"

namespace videotest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Changes the store's settings, which the GPU manager reads, and saves them;
// the settings after the change.
models::AppSettings changeSettings(const std::function<void(models::AppSettings&)>& change) {
  // The copy is taken inside the update callback, so the caller gets exactly the settings that
  // were saved; a failed save is reported through EXPECT_TRUE and does not stop the test.
  models::AppSettings changed;
  EXPECT_TRUE(store::UpdateAndSave([&](store::Config& config) {
    change(config.Settings);
    changed = config.Settings;
  }));
  return changed;
}

// Members are built in order, so the temporary tools folder exists before the two environment
// variables are pointed at its "libs" and "local" subfolders.
struct World {
  testsupport::TempDir tools;
  testsupport::ScopedEnv libs{"KIVANDOR_LIBS_DIR", (tools / "libs").string()};
  testsupport::ScopedEnv local{"LOCALAPPDATA", (tools / "local").string()};
  fakes::CloudWorld cloud;
  std::unique_ptr<testsupport::HubServer> server;

  World() {
    // Manual hardware settings: the GPU manager never probes and uses the
    // encoder a test chooses.
    store::loadConfig();
    // The settings must be manual before EnsureHWCapabilities runs, so the GPU manager takes the
    // chosen encoder instead of probing.
    changeSettings([](models::AppSettings& settings) {
      settings.isManualHW = true;
      settings.ffmpegBinary = "ffmpeg";
      settings.h264Encoder = "libx264";
    });
    capture::EnsureHWCapabilities();
    VideoTest::useEncoder("libx264");
    uploader::SetRetryDelayForTest(20ms);
    jobs::LoadJobRegistries();
    jobs::TranscodeLinksHook = jobs::refreshPlayableURL;
    uploader::Init();
    video::Init();
    camera::registerHandlers();
    // The server is started last, after the camera routes are registered, so it can serve them.
    server = std::make_unique<testsupport::HubServer>();
  }
};

// Registered during static initialisation, so the world is built before any test runs and shared
// by every test in the program.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);

World& world() { return testsupport::ProgramWorld<World>::get(); }

}  // namespace

fakes::FakeCloud& Cloud() { return world().cloud.cloud(); }

int RouterPort() { return world().server->port(); }

// Each shape is encoded once per program, keyed by codec, size and seconds, e.g. "h264-640x360-2".
// The lock is held through the whole FFmpeg run, so concurrent callers wait, and a shape asked for
// twice is never encoded twice.
std::string ClipBytes(const ClipShape& shape) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  const std::string key = fmt::format("{}-{}x{}-{}", shape.codec, shape.width, shape.height, shape.seconds);
  std::lock_guard lock(mu);
  if (auto it = made.find(key); it != made.end()) return it->second;
  testsupport::TempDir scratch;
  const fs::path file = scratch / "clip.mp4";
  // Any codec other than "hevc" is encoded with libx264.
  const std::string encoder = shape.codec == "hevc" ? "libx265" : "libx264";
  std::vector<std::string> argv = {
      "ffmpeg",    "-hide_banner",
      "-loglevel", "error",
      "-f",        "lavfi",
      "-i",        fmt::format("testsrc=size={}x{}:rate=30:duration={}", shape.width, shape.height, shape.seconds),
      "-c:v",      encoder,
      "-preset",   "ultrafast",
      "-pix_fmt",  "yuv420p"};
  // The x265 encoder logs on its own, so its log level is lowered in addition to FFmpeg's.
  if (shape.codec == "hevc") argv.insert(argv.end(), {"-x265-params", "log-level=error"});
  argv.insert(argv.end(), {"-y", file.string()});
  auto run = platform::Run(argv, 300s);
  // A failed run throws, carrying FFmpeg's error output only when the process could be run at all.
  if (!run || !run->status.ok()) throw std::runtime_error("making a test clip failed: " + (run ? run->err : ""));
  return made[key] = testsupport::ReadFile(file);
}

// Any failure returns the defaults: an empty codec, a size of 0 and -1 seconds.
VideoFacts Probe(const fs::path& path) {
  VideoFacts facts;
  auto run = platform::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height:format=duration", "-of", "json", path.string()},
                           30s);
  if (!run || !run->status.ok()) return facts;
  // Parsing without exceptions yields a discarded value for output that is not JSON, and the
  // object check below turns that into the defaults.
  const auto json = nlohmann::json::parse(run->out, nullptr, false);
  if (!json.is_object() || json["streams"].empty()) return facts;
  const auto& stream = json["streams"][0];
  facts.codec = stream.value("codec_name", "");
  facts.width = stream.value("width", 0);
  facts.height = stream.value("height", 0);
  // ffprobe reports the duration as a string, hence std::stod; a missing duration reads as "-1"
  // and gives -1.
  facts.seconds = std::stod(json["format"].value("duration", "-1"));
  return facts;
}

// Each test gets its own storage folder, so clips and outputs never reach another test.
VideoTest::VideoTest() {
  fs::create_directories(temporary());
  fs::create_directories(storage());
  EXPECT_TRUE(media::saveConfigPath(storage().string()));
  // A default-constructed set of timings with three waits shortened replaces whatever a previous
  // test set, so every other timing starts at its default.
  video::VideoTimings timings;
  timings.subVideoRetryDelay = 100ms;
  timings.softwareRetryDelay = 100ms;
  timings.downloadLowSpeedTime = 2s;
  video::SetVideoTimings(timings);
}

// Restoring the timings and the libx264 encoder keeps a test that changed either from leaking that
// change into the next test.
VideoTest::~VideoTest() {
  video::SetVideoTimings({});
  useEncoder("libx264");
}

std::string VideoTest::freshId(const std::string& stem) {
  // One counter for the whole program, so ids are like "main_1", "sub_2", "main_3" and are never
  // reused across tests or cases.
  static std::atomic<int> next{1};
  return fmt::format("{}_{}", stem, next++);
}

void VideoTest::seedProof(const std::string& proofId, const std::string& role, const std::string& codec,
                          const std::string& video, nlohmann::json extra) {
  // Defaults are a 2 s duration and a file size equal to the video's byte count; isCloud is true
  // only when a video is given.
  nlohmann::json recorded = {{"videoCodec", codec}, {"duration", 2}, {"fileSize", video.size()}};
  nlohmann::json record = {{"proofId", proofId},
                           {"cameraRole", role},
                           {"fileName", proofId + ".mp4"},
                           {"createdAt", kCreatedAt},
                           {"status", "recorded"},
                           {"isCloud", !video.empty()},
                           {"subProofIds", nlohmann::json::array()}};
  // Members of "recorded" in extra are merged into the defaults, e.g. {"duration", 3} replaces the
  // 2. Any other key replaces the top-level member, e.g. subProofIds or parentProofId.
  for (const auto& [key, value] : extra.items()) {
    if (key == "recorded") {
      recorded.update(value);
    } else {
      record[key] = value;
    }
  }
  record["recorded"] = recorded;
  Cloud().video().Seed(record, video);
}

fs::path VideoTest::putClip(const std::string& proofId, const std::string& video) {
  fs::create_directories(day());
  // The clip goes into the 2025/03/01 date folder under the fresh storage folder, named
  // "<id>.mp4".
  const fs::path path = day() / (proofId + ".mp4");
  testsupport::WriteFile(path, video);
  return path;
}

models::TranscodeJob VideoTest::waitForStatus(const std::string& proofId, const std::vector<std::string>& wanted,
                                              std::chrono::seconds timeout) {
  // Polls the job registry every 20 ms. On timeout it records a failure and returns the last job
  // seen, or a default job if none was ever found.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<models::TranscodeJob> job;
  while (std::chrono::steady_clock::now() < deadline) {
    job = jobs::CopyTranscodeJob(proofId);
    if (job && std::find(wanted.begin(), wanted.end(), job->transcodeStatus) != wanted.end()) return *job;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << proofId << " never reached the wanted status; it is "
                << (job ? job->transcodeStatus + " " + job->transcodeError : "gone");
  return job.value_or(models::TranscodeJob{});
}

void VideoTest::useEncoder(const std::string& encoder) {
  // The store setting is changed first, and then the saved settings are synced into the capture
  // module.
  capture::SyncConfigToInternal(changeSettings([&](models::AppSettings& settings) { settings.h264Encoder = encoder; }));
}

Reply VideoTest::call(const std::string& method, const std::string& target, const std::string& body) {
  // Each request to the loopback server may take up to 60 s. A body that is not JSON parses to a
  // discarded value rather than throwing.
  const testsupport::HttpResponse response = testsupport::Request(RouterPort(), method, target, {}, body, 60s);
  Reply reply;
  reply.status = response.status;
  reply.json = nlohmann::json::parse(response.body, nullptr, false);
  return reply;
}

}  // namespace videotest
