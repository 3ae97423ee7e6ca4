#pragma once

// What the video tests share: the signed-in cloud world with the upload
// queue running, the hardware settings in manual mode (libx264 unless a
// test chooses another encoder), the camera module's routes and the hub on
// a loopback server, and per test a fresh storage folder and temporary folder in a
// fixed time zone, with the transcoder's waits shortened.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/cloud.h"
#include "models/transcode_job.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/wait.h"

namespace videotest {

fakes::FakeCloud& Cloud();
// The loopback server of the routes and the hub ("/ws").
int RouterPort();

// A clip made once per program by the real FFmpeg from its test pictures.
struct ClipShape {
  std::string codec = "h264";  // or "hevc"
  int width = 320;
  int height = 240;
  int seconds = 2;
};
std::string ClipBytes(const ClipShape& shape);

struct VideoFacts {
  std::string codec;
  int width = 0;
  int height = 0;
  double seconds = -1;
};
// What ffprobe reads of the file's first video stream.
VideoFacts Probe(const std::filesystem::path& path);

struct Reply {
  int status = 0;
  nlohmann::json json;
  // Members read with value() or contains(): a missing one is no error.
  const nlohmann::json& data() const { return json["data"]; }
  std::string code() const { return json.value("code", ""); }
  std::string message() const { return json["message"].is_string() ? json["message"].get<std::string>() : ""; }
};

// The statuses that end a pass of a job.
inline const std::vector<std::string> kEnded = {"SUCCESS", "ERROR", "CANCELLED"};

// The cloud path that gives a proof's record and download link.
inline std::string downloadPath(const std::string& proofId) { return "/api/proof-videos/" + proofId + "/download-url"; }

// 2025-03-01 09:59:58 +07:00.
inline constexpr int64_t kRecordAt = 1740797998;
inline constexpr const char* kCreatedAt = "2025-03-01T09:59:58+07:00";

class VideoTest : public testing::Test {
 public:
  VideoTest();
  ~VideoTest() override;

  // A proof id no other test of the program uses.
  static std::string freshId(const std::string& stem);

  // The proof's cloud record ("<id>.mp4", created at kRecordAt, the codec
  // and other members of "recorded" from extra), its video in the object
  // store when given.
  void seedProof(const std::string& proofId, const std::string& role, const std::string& codec,
                 const std::string& video = "", nlohmann::json extra = nlohmann::json::object());
  // The video as the proof's clip in its date folder.
  std::filesystem::path putClip(const std::string& proofId, const std::string& video);

  // The job once its status is one of the wanted ones (the last one seen,
  // with a test failure, when it does not get there in time).
  models::TranscodeJob waitForStatus(const std::string& proofId, const std::vector<std::string>& wanted,
                                     std::chrono::seconds timeout = std::chrono::seconds(120));

  // The hardware settings' encoder, in manual mode.
  static void useEncoder(const std::string& encoder);

  Reply call(const std::string& method, const std::string& target, const std::string& body = "");
  Reply post(const std::string& target, const nlohmann::json& body) { return call("POST", target, body.dump()); }
  Reply get(const std::string& target) { return call("GET", target); }

  std::filesystem::path storage() const { return dir_ / "videos"; }
  std::filesystem::path day() const { return storage() / "2025" / "03" / "01"; }
  std::filesystem::path temporary() const { return dir_ / "tmp"; }
  // FFmpeg processes that are children of this process.
  static std::vector<int> ffmpegChildren() { return testsupport::ChildProcesses("ffmpeg"); }

  testsupport::TempDir dir_;
  testsupport::ScopedTimeZone zone_{"<+07>-7"};
  testsupport::ScopedEnv tmp_{"TMPDIR", (dir_ / "tmp").string()};
};

}  // namespace videotest
