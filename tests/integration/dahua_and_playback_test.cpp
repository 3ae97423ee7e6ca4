// The Dahua routes and the playback route of the real binary: the scan
// answered by camera stand-ins on 127.0.0.2 and 127.0.0.3, a camera
// configured through its digest interface, and a clip of the storage folder
// played with byte ranges.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "api/json.h"
#include "fakes/dahua_camera.h"
#include "net/url.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeDahuaCamera;
using testsupport::Request;
using testsupport::ServiceProcess;

constexpr int kPort = ServiceProcess::kPort;

class DahuaAndPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDahuaCamera::Options second = first_.Beside("127.0.0.3");
    second.serial = "9Z0OTHER";
    second.answerDiscovery = false;  // found by its open service port only
    second_ = std::make_unique<FakeDahuaCamera>(second);
    for (const auto& [name, value] : first_.ScanEnvironment("127.0.0.2,127.0.0.3")) service_.setEnv(name, value);
    service_.setEnv("KIVANDOR_DAHUA_PASSWORD", "");
    // A fatal failure here stops the test body from running, so the tests never talk to a service
    // that did not start.
    ASSERT_TRUE(service_.Start()) << service_.console();
  }
  void TearDown() override {
    // The process is killed only when a test left it running, so a failed assertion leaves no
    // process behind.
    if (service_.running()) service_.Stop(SIGKILL);
  }

  FakeDahuaCamera first_{FakeDahuaCamera::Options{}};
  std::unique_ptr<FakeDahuaCamera> second_;
  ServiceProcess service_;
};

TEST_F(DahuaAndPlayback, ScanFindsTheStandInsAndSetupReachesTheCamera) {
  const auto scan = Request(kPort, "GET", "/api/dahua/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  const auto devices = api::ParseJSON(scan.body).value()["data"];
  ASSERT_EQ(devices.size(), 2u) << scan.body;
  EXPECT_EQ(devices[0]["ip"], "127.0.0.2");
  EXPECT_EQ(devices[0]["service"], "Dahua-U");
  EXPECT_EQ(devices[0]["serialNumber"], "7K0ABCD1234");
  EXPECT_EQ(devices[0]["exists"], false);
  EXPECT_EQ(devices[1]["ip"], "127.0.0.3");
  EXPECT_EQ(devices[1]["service"], "Dahua-T");

  // The factory password, from the stored setting.
  const auto setup = Request(kPort, "POST", "/api/dahua/setup?osd=true&ip=" + net::QueryEscape(first_.httpHost()));
  // The setup with osd=true must reach the first camera exactly once, and that call must carry the
  // time-title blend setting.
  EXPECT_EQ(setup.status, 200) << setup.body;
  ASSERT_EQ(first_.configCalls().size(), 1u);
  EXPECT_TRUE(first_.configCalls()[0].find("VideoWidget[0].TimeTitle.EncodeBlend=true") != std::string::npos);

  // An ip holding path and query characters is refused with 400, and the unchanged call count
  // shows that nothing reached the camera.
  const auto refused = Request(kPort, "GET", "/api/dahua/alarm?mode=on&ip=" + net::QueryEscape("127.0.0.2/x?y"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(first_.configCalls().size(), 1u);
}

TEST_F(DahuaAndPlayback, PlaybackServesClipsOfTheStorageFolderOnly) {
  const fs::path storage = service_.root() / "home" / "KIVANDOR_VIDEOS";
  testsupport::WriteFile(storage / "2025" / "03" / "01" / "clip.mp4", std::string(5000, 'v'));
  testsupport::WriteFile(service_.root() / "home" / "other.mp4", "private");

  // The range bytes=10-19 is inclusive, so the 206 reply holds ten bytes of the 5000-byte clip.
  const auto part =
      Request(kPort, "GET", "/api/video/playback?path=" + net::QueryEscape((storage / "2025/03/01/clip.mp4").string()),
              {"Range: bytes=10-19"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Type"), "video/mp4");
  EXPECT_EQ(part.body, std::string(10, 'v'));

  // A path that climbs out of the storage folder through ".." gets the same 404 and message as a
  // missing file.
  const auto outside =
      Request(kPort, "GET", "/api/video/playback?path=" + net::QueryEscape((storage / ".." / "other.mp4").string()));
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(api::ParseJSON(outside.body).value()["message"], "file not found");

  // The check answers 200 with the unreachable message in the first data entry when nothing
  // answers at that RTSP address.
  const auto check = Request(kPort, "GET", "/api/stream/check?src=rtsp://127.0.0.3:9/cam");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(api::ParseJSON(check.body).value()["data"][0]["message"], "unreachable: port is closed or IP is down");
  // The check opens network cameras only, never a file of this machine.
  const std::string privateFile = (service_.root() / "home" / "other.mp4").string();
  // A plain file path of this machine is refused outright with 400 instead of being opened.
  const auto local = Request(kPort, "GET", "/api/stream/check?src=" + net::QueryEscape(privateFile));
  EXPECT_EQ(local.status, 400) << local.body;
}

}  // namespace
