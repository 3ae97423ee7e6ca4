// The real binary with the stand-in streaming server installed in its tools
// folder: supervision, stream registration through it, and the hand-over of
// port 1984 from a stale instance.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "fakes/streaming_server_program.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Request;
using testsupport::ServiceProcess;

constexpr int kPort = ServiceProcess::kPort;

// Ends the stand-ins still running when the test ends (a service that died
// leaves its streaming server behind, like the real one would).
struct EndStandIns {
  fs::path tools;
  ~EndStandIns() {
    for (const auto& start : fakes::StreamingServerStarts(tools)) {
      if (!testsupport::ProcessEnded(start.pid)) ::kill(start.pid, SIGKILL);
    }
  }
};

TEST(StreamingServer, RunsUnderTheServiceWhichRegistersEveryCameraAndStopsItOnExit) {
  ServiceProcess service;
  const fs::path tools = service.root() / "tools";
  EndStandIns cleanup{tools};
  const fs::path program = fakes::InstallStreamingServerProgram(tools);
  service.setEnv("KIVANDOR_LIBS_DIR", tools.string());
  ASSERT_TRUE(db::InitAt(service.dataDir()));
  models::Camera camera;
  camera.id = "cam_1";
  camera.type = "rtsp";
  camera.mainstream = "rtsp://10.0.0.2/main";
  camera.substream = "rtsp://10.0.0.2/sub";
  camera.createdAt = base::Now();
  ASSERT_TRUE(db::SaveCamera(camera));
  db::Close();

  ASSERT_TRUE(service.Start()) << service.console();
  ASSERT_TRUE(Eventually([&] { return fakes::StreamingServerStarts(tools).size() == 1; }, 10s)) << service.console();
  const auto start = fakes::StreamingServerStarts(tools)[0];
  EXPECT_EQ(start.port, 1986);
  EXPECT_EQ(start.cwd, tools.string());
  EXPECT_EQ(start.argv,
            (std::vector<std::string>{program.string(), "-c", (service.workDir() / "go2rtc_worker.yaml").string()}));

  // Two seconds after the start the camera's streams are registered; the
  // service forwards the stream list to the server.
  std::string streams;
  EXPECT_TRUE(Eventually(
      [&] {
        streams = Request(kPort, "GET", "/api/streams").body;
        return streams.find("cam_1_mainstream") != std::string::npos;
      },
      10s))
      << streams;
  EXPECT_EQ(streams,
            R"({"cam_1":{"producers":[{"url":"rtsp://10.0.0.2/sub"}]},)"
            R"("cam_1_mainstream":{"producers":[{"url":"rtsp://10.0.0.2/main"}]}})");

  EXPECT_EQ(service.Stop(SIGTERM), 0);
  EXPECT_TRUE(testsupport::ProcessEnded(start.pid)) << "the streaming server outlived the service";
  const std::string log = service.logFileText();
  EXPECT_NE(log.find("go2rtc worker đã chạy"), std::string::npos) << log;
  EXPECT_NE(log.find("Đang dừng go2rtc worker..."), std::string::npos) << log;
}

TEST(StreamingServer, TheNextStartEndsAStaleInstanceHoldingPort1984) {
  ServiceProcess stale;
  ASSERT_TRUE(stale.Start(60s)) << stale.console();
  const int stalePid = stale.pid();

  ServiceProcess next;
  ASSERT_TRUE(next.Launch());
  EXPECT_EQ(stale.Stop(0, 60s), 128 + SIGKILL);
  ASSERT_TRUE(Eventually([] { return testsupport::PortOpen(kPort); }, 60s)) << next.console();
  EXPECT_EQ(Request(kPort, "GET", "/ui/").status, 200);
  EXPECT_TRUE(Eventually([&] { return next.logFileText().find("Ended the process holding port 1984") != std::string::npos; },
                         30s))
      << next.console();
  EXPECT_NE(next.logFileText().find("pid=" + std::to_string(stalePid)), std::string::npos) << next.logFileText();
  EXPECT_EQ(next.Stop(SIGTERM, 60s), 0);
}

}  // namespace
