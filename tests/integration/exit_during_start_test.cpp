// The exit routine while a station's cameras are being started: the exit
// does not wait for the probes of a start and leaves no capture behind.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/rtsp_source.h"
#include "support/http_client.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  return testsupport::CallService(method, target, body);
}

// Processes whose command line names the folder (the captures of that
// service write their segments under it).
std::vector<int> processesNaming(const std::filesystem::path& folder) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("ffmpeg") != std::string::npos && cmdline.find(folder.string()) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Closing the terminal that runs the service (SIGHUP) ends it like a stop.
TEST(ExitDuringStart, AStopSignalWhileCamerasStartEndsAtOnceWithNoCaptureLeft) {
  fakes::RtspSource camera;
  ASSERT_TRUE(camera.ok()) << camera.error();
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.console();
    const json savedCamera = call("POST", "/api/camera/save",
                                  {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera.url("/main")},
                                   {"substream", camera.url("/sub")}});
    ASSERT_EQ(savedCamera.value("code", ""), "SUCCESS") << savedCamera.dump();
    const json savedStation =
        call("POST", "/api/location/save", {{"name", "Bàn 1"}, {"cameraIds", {savedCamera["data"]["id"]}}});
    ASSERT_EQ(savedStation.value("code", ""), "SUCCESS") << savedStation.dump();
    const std::string stationId = savedStation["data"]["id"];

    std::thread activation([&] { (void)call("POST", "/api/location/active", {{"id", stationId}}); });
    // The first start probes the encoders before it runs the capture.
    const bool starting = testsupport::Eventually(
        [&] { return service.logFileText().find("[gpu] Testing H.264 encoder") != std::string::npos; }, 30s, 20ms);
    const int code = starting ? service.Stop(signal, 5s) : -1;
    activation.join();
    ASSERT_TRUE(starting) << service.logFileText();
    EXPECT_EQ(code, 0) << service.logFileText();
    const std::string log = service.logFileText();
    EXPECT_NE(log.find("Đã thoát an toàn"), std::string::npos) << log;
    EXPECT_EQ(log.find("Lỗi khi đóng server"), std::string::npos) << log;
    EXPECT_TRUE(testsupport::Eventually([&] { return processesNaming(service.root()).empty(); }, 3s));
  }
}

}  // namespace
