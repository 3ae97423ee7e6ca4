// The exit routine while a station is being activated or its cameras
// started: the exit does not wait for the probes of an activation or a start,
// answers the request that waited on them and leaves no capture behind.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/rtsp_source.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  return testsupport::CallService(method, target, body);
}

json rtspCamera(const std::string& mainstream, const std::string& substream) {
  return {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", mainstream}, {"substream", substream}};
}

// A station with the one camera, saved over the API: its id, "" when a save
// failed (reported).
std::string saveStation(const json& camera) {
  const json savedCamera = call("POST", "/api/camera/save", camera);
  EXPECT_EQ(testsupport::TextOf(savedCamera, "code"), "SUCCESS") << savedCamera.dump();
  if (testsupport::TextOf(savedCamera, "code") != "SUCCESS") return "";
  const json savedStation =
      call("POST", "/api/location/save", {{"name", "Bàn 1"}, {"cameraIds", {savedCamera["data"]["id"]}}});
  EXPECT_EQ(testsupport::TextOf(savedStation, "code"), "SUCCESS") << savedStation.dump();
  return testsupport::TextOf(savedStation["data"], "id");
}

// A camera's RTSP server that takes connections and never answers: the
// kernel completes them on the listening socket, nobody accepts them.
class SilentCamera {
 public:
  SilentCamera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, any, length) != 0 || ::listen(fd_, 16) != 0 || ::getsockname(fd_, any, &length) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentCamera() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentCamera(const SilentCamera&) = delete;
  SilentCamera& operator=(const SilentCamera&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string url(const std::string& path) const { return "rtsp://" + address_ + path; }

 private:
  int fd_ = -1;
  std::string address_;
};

// The activation waits on a camera that does not come: an exit during that
// wait ends it, the request is answered "service is stopping" and the
// server's orderly shutdown has no request left to wait for.
TEST(ExitDuringStart, AStopSignalDuringAnActivationAnswersItAndEndsWithoutWaiting) {
  SilentCamera silent;
  ASSERT_TRUE(silent.ok());
  testsupport::TempDir programs;
  // A browser that never shows the webcam worker's page.
  const std::string browser = (programs / "chromium").string();
  testsupport::WriteFile(browser, "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(browser, std::filesystem::perms(0755));
  struct Case {
    std::string camera;
    json saved;
    std::function<bool(const ServiceProcess&)> waiting;
  };
  const std::vector<Case> cases = {
      {"an RTSP camera whose stream check never hears back", rtspCamera(silent.url("/main"), silent.url("/sub")),
       [&](const ServiceProcess&) { return !testsupport::FFmpegRunsNaming(silent.address()).empty(); }},
      {"a webcam whose worker never becomes ready",
       {{"name", "Desk"}, {"type", "webcam"}, {"mainstream", "webview2:desk"}},
       [](const ServiceProcess& service) {
         return service.logFileText().find("Waiting for WebView2 worker to become ready") != std::string::npos;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.camera);
    ServiceProcess service;
    service.setEnv("KIVANDOR_CHROMIUM", browser);
    ASSERT_TRUE(service.Start()) << service.console();
    const std::string stationId = saveStation(test.saved);
    ASSERT_FALSE(stationId.empty());

    json answer;
    std::thread activation([&] { answer = call("POST", "/api/location/active", {{"id", stationId}}); });
    const bool waiting = testsupport::Eventually([&] { return test.waiting(service); }, 30s, 20ms);
    const int code = waiting ? service.Stop(SIGTERM, 60s) : -1;
    activation.join();
    ASSERT_TRUE(waiting) << service.logFileText();
    EXPECT_EQ(code, 0) << service.logFileText();
    EXPECT_TRUE(answer.is_object()) << "no answer to the activation\n" << service.logFileText();
    const json reply = answer.is_object() ? answer : json::object();
    EXPECT_EQ(reply.value("status", 0), 503) << reply.dump();
    EXPECT_EQ(testsupport::TextOf(reply, "message"), "service is stopping") << reply.dump();
    const std::string log = service.logFileText();
    EXPECT_NE(log.find("Đã thoát an toàn"), std::string::npos) << log;
    EXPECT_EQ(log.find("context deadline exceeded"), std::string::npos) << log;
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::FFmpegRunsNaming(silent.address()).empty(); }, 5s));
  }
}

// Closing the terminal that runs the service (SIGHUP) ends it like a stop.
TEST(ExitDuringStart, AStopSignalWhileCamerasStartEndsAtOnceWithNoCaptureLeft) {
  fakes::RtspSource camera;
  ASSERT_TRUE(camera.ok()) << camera.error();
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    ServiceProcess service;
    ASSERT_TRUE(service.Start()) << service.console();
    const std::string stationId = saveStation(rtspCamera(camera.url("/main"), camera.url("/sub")));
    ASSERT_FALSE(stationId.empty());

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
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::FFmpegRunsNaming(service.root().string()).empty(); }, 3s));
  }
}

}  // namespace
