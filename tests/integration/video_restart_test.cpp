// The real binary and its transcode jobs across a restart: a job that a
// stop cut off is taken up again by the next start, and a stop in the middle
// of an encode leaves no FFmpeg behind and the job where the next start
// finds it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "db/db.h"
#include "db/settings.h"
#include "platform/process.h"
#include "service_world.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kDeviceId = "device-video-1";
constexpr const char* kCreatedAt = "2025-03-01T09:59:58+07:00";

class VideoRestart : public integrationtest::ServiceWithCloud {
 public:
  VideoRestart() { pairStation(); }

  fs::path day() const { return storage() / "2025" / "03" / "01"; }

  // A paired station in local mode that encodes with libx264.
  void pairStation() {
    ASSERT_TRUE(db::InitAt(service_.dataDir()));
    ASSERT_TRUE(db::SetSettingText("recorder_storage_path", storage().string()));
    ASSERT_TRUE(db::SetSettingText("app_settings", json{{"saveMode", "local"},
                                                        {"language", "en"},
                                                        {"isManualHW", true},
                                                        {"ffmpegBinary", "ffmpeg"},
                                                        {"h264Encoder", "libx264"}}
                                                       .dump()));
    db::Close();
    ASSERT_TRUE(cloud_.PairDevice(service_.dataDir(), kDeviceId));
  }

  // An H.265 proof the cloud keeps, made by FFmpeg.
  void hevcProof(const std::string& proofId, const std::string& size, int seconds) {
    const fs::path clip = temp_ / (proofId + ".mp4");
    auto made = platform::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=" + size + ":rate=30:duration=" + std::to_string(seconds), "-c:v",
                               "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt",
                               "yuv420p", "-y", clip.string()},
                              300s);
    ASSERT_TRUE(made && made->status.ok());
    const json record = {{"proofId", proofId},        {"cameraRole", "single"},
                         {"fileName", proofId + ".mp4"}, {"createdAt", kCreatedAt},
                         {"status", "recorded"},      {"isCloud", true},
                         {"recorded", {{"videoCodec", "hevc"}, {"duration", seconds}}}};
    cloud_.Control("POST", "/_fake/video/proofs", json{{"record", record}, {"file", clip.string()}}.dump());
  }

  json status(const std::string& proofId) {
    const auto reply =
        testsupport::Request(ServiceProcess::kPort, "GET", "/api/video/transcode/status?proofId=" + proofId);
    return json::parse(reply.body, nullptr, false);
  }
  json storedJobs() const { return storedFile("transcode_jobs.json"); }

  // The job file of a run that ended while the proof's local transcode ran.
  void storeInterruptedJob(const std::string& proofId) {
    const std::string started = base::FormatRFC3339Nano(base::Now() - 1min);
    testsupport::WriteFile(service_.dataDir() / "transcode_jobs.json",
                           json{{proofId,
                                 {{"proofId", proofId},
                                  {"targetStage", "local"},
                                  {"transcodeStatus", "TRANSCODING"},
                                  {"transcodeProgress", 40},
                                  {"transcodeStartTime", started},
                                  {"transcodeEndTime", "0001-01-01T00:00:00Z"},
                                  {"updatedAt", started}}}}
                               .dump(2));
  }

  // The job taken up by the start ends SUCCESS with its output in place.
  void expectTranscoded(const std::string& proofId) {
    EXPECT_TRUE(testsupport::Eventually([&] { return status(proofId)["data"]["transcodeStatus"] == "SUCCESS"; }, 60s))
        << status(proofId) << service_.logFileText();
    const fs::path output = day() / (proofId + "_transcode.mp4");
    EXPECT_TRUE(fs::is_regular_file(output));
    EXPECT_EQ(status(proofId)["data"]["transcodeFilePath"], output.string());
  }
};

TEST_F(VideoRestart, AnInterruptedJobIsTakenUpByTheNextStart) {
  hevcProof("pv_cut", "320x240", 2);
  storeInterruptedJob("pv_cut");
  ASSERT_TRUE(service_.Start());
  expectTranscoded("pv_cut");
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
}

// The job needs the cloud: while the device session is being restored (a
// refresh the cloud answers only after the recovery queued the job), it
// waits for it rather than failing without one.
TEST_F(VideoRestart, AnInterruptedJobWaitsForASlowSessionRestore) {
  hevcProof("pv_slow", "320x240", 2);
  storeInterruptedJob("pv_slow");
  cloud_.Control("POST", "/_fake/latency?path=/api/kivandor/oauth/refresh&ms=9000");
  ASSERT_TRUE(service_.Start());
  expectTranscoded("pv_slow");
  EXPECT_EQ(cloud_.Requests("/api/kivandor/oauth/refresh").size(), 1u);
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
}

// Without any session (never signed in, or signed out) the job cannot run;
// that is no failure of the job: it keeps its status and waits.
TEST_F(VideoRestart, AnInterruptedJobWithoutASessionIsNotFailed) {
  fs::remove_all(service_.dataDir() / "credentials");
  storeInterruptedJob("pv_alone");
  ASSERT_TRUE(service_.Start());
  // Either the job was set aside to wait for a session, or it failed.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return service_.logFileText().find("[transcoder] No device session, interrupted job waits for one") !=
                   std::string::npos ||
               status("pv_alone")["data"]["transcodeStatus"] == "ERROR";
      },
      90s))
      << service_.logFileText();
  EXPECT_EQ(status("pv_alone")["data"]["transcodeStatus"], "TRANSCODING") << status("pv_alone");
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  EXPECT_EQ(storedJobs()["pv_alone"]["transcodeStatus"], "TRANSCODING");
}

TEST_F(VideoRestart, AStopDuringAnEncodeLeavesNoFFmpegAndTheJobForTheNextStart) {
  hevcProof("pv_long", "1280x720", 30);
  ASSERT_TRUE(service_.Start());
  // The device session is restored in the background.
  ASSERT_TRUE(testsupport::Eventually(
      [] {
        const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", "/api/auth/status");
        return json::parse(reply.body, nullptr, false).value("/data/status"_json_pointer, "") == "authenticated";
      },
      20s));
  const auto reply = testsupport::Request(ServiceProcess::kPort, "POST", "/api/video/transcode", {},
                                          json{{"proofId", "pv_long"}, {"targetStage", "local"}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // FFmpeg writes beside the output under a name of its own until it ends.
  const fs::path output = day() / "pv_long_transcode.mp4";
  const std::string outputName = output.filename().string();
  ASSERT_TRUE(testsupport::Eventually([&] { return !testsupport::FFmpegRunsNaming(outputName).empty(); }, 120s));
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::FFmpegRunsNaming(outputName).empty(); }, 5s));
  EXPECT_EQ(storedJobs()["pv_long"]["transcodeStatus"], "TRANSCODING");
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
