// The main road from the outside, with the real binary: a camera and a
// station saved over the API, the station activated, an order code typed
// into its scanner (a pseudo-terminal), a stop code, and the clip kept on
// the local disk, playable, its hash recorded on the cloud stand-in.

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "fakes/cloud_process.h"
#include "fakes/pty_scanner.h"
#include "fakes/rtsp_source.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::EventJob;
using testsupport::ServiceProcess;
using testsupport::TextOf;

constexpr const char* kDeviceId = "device-road-1";

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  return testsupport::CallService(method, target, body);
}

// Whether the capture history of a camera holds a segment with data.
bool hasSegment(const std::filesystem::path& history) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(history, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError) && it->file_size(sizeError) > 0) return true;
  }
  return false;
}

TEST(StationRoad, ACodeTypedAtAnActiveStationEndsAsAPlayableClipOnDisk) {
  testsupport::TempDir temp;
  fakes::CloudProcess cloud((temp / "tls").string());
  testsupport::ScopedEnv trustCloud("KIVANDOR_CA_FILE", cloud.caFile());
  fakes::RtspSource camera;
  ASSERT_TRUE(camera.ok()) << camera.error();
  std::filesystem::create_directories(temp / "ports");
  fakes::PtyScanner scanner(temp / "ports" / "scanner");
  ASSERT_TRUE(scanner.ok());

  ServiceProcess service;
  for (const auto& [name, value] : cloud.Environment()) service.setEnv(name, value);
  service.setEnv("KIVANDOR_SERIAL_PORTS", scanner.port());
  ASSERT_TRUE(cloud.PairDevice(service.dataDir(), kDeviceId));
  ASSERT_TRUE(service.Start()) << service.console();
  ASSERT_TRUE(testsupport::Eventually(
      [] { return TextOf(call("GET", "/api/auth/status")["data"], "status") == "authenticated"; }, 15s))
      << service.logFileText();

  // Clips stay on this computer; a stop leaves one second for the tail.
  ASSERT_EQ(TextOf(call("POST", "/api/config/settings", {{"saveMode", "local"}, {"postRecord", 1}, {"stopPostRecord", 1}}),
                 "code"),
            "SUCCESS");
  const json savedCamera = call("POST", "/api/camera/save",
                                {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera.url("/main")},
                                 {"substream", camera.url("/sub")}});
  ASSERT_EQ(TextOf(savedCamera, "code"), "SUCCESS") << savedCamera.dump();
  const std::string cameraId = savedCamera["data"]["id"];
  const json savedStation =
      call("POST", "/api/location/save", {{"name", "Bàn 1"}, {"cameraIds", {cameraId}}, {"barcodeDeviceId", scanner.port()}});
  ASSERT_EQ(TextOf(savedStation, "code"), "SUCCESS") << savedStation.dump();
  const std::string stationId = savedStation["data"]["id"];

  const json activated = call("POST", "/api/location/active", {{"id", stationId}});
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service.logFileText();
  EXPECT_EQ(activated["data"]["isActive"], true);
  // A clip holds only what the capture has written: on a busy machine the
  // first segment may come seconds after the start.
  ASSERT_TRUE(testsupport::Eventually([&] { return hasSegment(service.dataDir() / "history" / cameraId); }, 30s))
      << service.logFileText();

  // The scanner opens in the background: the code is typed until the cloud
  // hears of it (a repeat of a recording code is ignored).
  bool registered = false;
  for (int attempt = 0; attempt < 20 && !registered; ++attempt) {
    ASSERT_TRUE(scanner.Type("ORD-ROAD-1\r\n"));
    registered = cloud.WaitForRequests("/api/proof-videos", 1, 500ms);
  }
  ASSERT_TRUE(registered) << service.logFileText();
  const json proofVideos = cloud.Control("GET", "/_fake/api/proof-videos");
  ASSERT_EQ(proofVideos.size(), 1u) << proofVideos.dump();
  const std::string proofId = proofVideos.begin().key();
  EXPECT_EQ(proofVideos[proofId]["saveTarget"], "local");
  EXPECT_EQ(proofVideos[proofId]["cameraRole"], "single");
  ASSERT_TRUE(testsupport::Eventually([&] { return TextOf(EventJob(proofId), "status") == "RECORDING"; }, 5s))
      << service.logFileText();

  // Long enough that a stand-in camera starved of CPU on a busy machine,
  // which then sends seconds late, still leaves a clip of more than a second.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(scanner.Type("MWSTOP\r\n"));
  ASSERT_TRUE(testsupport::Eventually([&] { return TextOf(EventJob(proofId), "status") != "RECORDING"; }, 10s));

  // The cut waits for the segment files, then the clip is kept and told.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string status = TextOf(EventJob(proofId), "status");
        return status == "SUCCESS" || status == "ERROR";
      },
      90s, 250ms));
  const json job = EventJob(proofId);
  ASSERT_EQ(job["status"], "SUCCESS") << job.dump() << service.logFileText();
  const std::string clip = job["filePath"];
  ASSERT_TRUE(std::filesystem::exists(clip)) << clip;
  EXPECT_TRUE(clip.starts_with((service.root() / "home" / "KIVANDOR_VIDEOS").string())) << clip;

  auto probed = platform::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name:format=duration", "-of", "json", clip},
                              20s);
  ASSERT_TRUE(probed && probed->status.ok()) << (probed ? probed->err : probed.error().message());
  const json facts = json::parse(probed->out, nullptr, false);
  EXPECT_EQ(facts["streams"][0]["codec_name"], "h264");
  EXPECT_GT(std::atof(TextOf(facts["format"], "duration").c_str()), 1.0) << job.dump() << service.logFileText();

  auto hash = base::FileXXH64Hex(clip);
  ASSERT_TRUE(hash);
  EXPECT_EQ(job["xxHash"], *hash);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const json record = cloud.Control("GET", "/_fake/api/proof-videos")[proofId];
        return TextOf(record.is_object() ? record.value("recorded", json()) : json(), "xxhash") == *hash;
      },
      10s))
      << cloud.Control("GET", "/_fake/api/proof-videos").dump();

  EXPECT_EQ(call("POST", "/api/location/inactive", {{"id", stationId}})["data"]["isActive"], false);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
