#include "compression_world.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/cloud_api.h"
#include "media/compression.h"
#include "media/media.h"
#include "media/storage.h"
#include "net/url.h"
#include "platform/process.h"
#include "support/program_world.h"
#include "uploader/uploader.h"

namespace compressiontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

World::World() {
  // The variables are set before any service starts, so temp files, settings and library lookups
  // stay in the world's folder; each ScopedEnv is held in env for the world's life.
  for (const char* name : {"TMPDIR", "LOCALAPPDATA", "KIVANDOR_LIBS_DIR", "HOME"}) {
    const fs::path folder = own / name;
    fs::create_directories(folder);
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, folder.string()));
  }
  storage = own / "videos";
  outside = own / "videos-elsewhere";
  fs::create_directories(storage);
  fs::create_directories(outside);
  // The storage path must be saved before media::Init, which reads it; a failure aborts the world
  // with the error text.
  if (auto saved = media::saveConfigPath(storage.string()); !saved) throw std::runtime_error(saved.error().message());
  // Short retry and hash pauses keep the tests fast; the upload queue is started before the media
  // service that hands files to it.
  uploader::SetRetryDelayForTest(20ms);
  uploader::Init();
  media::SetHashPauseForTest(20ms);
  media::Init();
  // The server starts last, once the queues its routes lead to are running.
  server = std::make_unique<testsupport::RouterServer>();
}

// The pointer is kept only so the registration runs during static initialization; the test
// framework takes the environment.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);

World& world() { return testsupport::ProgramWorld<World>::get(); }

// A counter shared by all callers gives each call a new id (proof-c1, proof-c2, ...), so tests
// never share a proof.
std::string knownProof() {
  static std::atomic<int> count{0};
  const std::string proofID = "proof-c" + std::to_string(++count);
  world().cloud.cloud().api().PutProofVideo({{"proofId", proofID},
                                             {"cameraRole", "single"},
                                             {"fileName", proofID + ".mp4"},
                                             {"createdAt", "2024-05-31T07:08:09.5+07:00"},
                                             {"status", "recorded"},
                                             {"isCloud", false}});
  return proofID;
}

void MakeClip(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  const std::string length = std::to_string(seconds);
  // Two generated inputs, a 320x240 test pattern at 25 frames a second and a 440 Hz tone;
  // -shortest ends the file with the shorter stream, -y overwrites, -nostdin keeps FFmpeg off the
  // test's input, and the run may take 30 s.
  auto ran = platform::Run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25:duration=" + length, "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=" + length, "-c:v", "mpeg4", "-c:a", "aac", "-shortest",
                            path.string()},
                           30s);
  // A run that could not start and one that exited with a failure both throw.
  if (!ran || !ran->status.ok()) throw std::runtime_error("ffmpeg could not make the clip " + path.string());
}

testsupport::HttpResponse Get(const std::string& target) {
  // A 60 s limit, since a compress route streams until its re-encode has ended.
  return testsupport::Request(world().server->port(), "GET", target, {}, "", 60s);
}

std::string Query(const std::string& value) { return net::QueryEscape(value); }

std::vector<nlohmann::json> JsonLines(const std::string& body) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    if (end == std::string::npos) {
      // Every line must end with a line feed; a trailing part without one fails the test and is
      // dropped.
      ADD_FAILURE() << "a line without its line feed: " << body.substr(start);
      break;
    }
    // nlohmann::json::parse throws on a line that is not JSON.
    lines.push_back(nlohmann::json::parse(body.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

std::string WaitForStatus(const std::string& path, const std::vector<std::string>& states,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // A file without a record has no state yet, so polling goes on until one appears.
    if (auto status = media::GetCompressionStatus(path)) {
      last = status->status;
      if (std::find(states.begin(), states.end(), last) != states.end()) return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  // On timeout the latest state seen is returned, or an empty string if no record ever appeared.
  ADD_FAILURE() << path << " stayed " << last;
  return last;
}

}  // namespace compressiontest
