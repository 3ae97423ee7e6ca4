// The supervisor protocol over the real hub, with WebSocket clients playing
// the worker page: registration, availability, commands and their results.

#include <future>

#include <gtest/gtest.h>

#include "webcam/supervisor.h"
#include "webcam/webcam.h"
#include "webcam/worker_process.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;

std::string errorOf(const std::optional<Message>& message) {
  return message ? message->value.get<std::string>() : "<no error message>";
}

std::future<base::Result<api::Json>> sendAsync(const std::string& action, webcam::Deadline deadline = std::nullopt) {
  return std::async(std::launch::async, [action, deadline] {
    return webcam::SendCommandResult(deadline, "", action, std::nullopt, "cam_1", {});
  });
}

TEST(WorkerProtocol, RegistrationsThatAreRefusedLeaveTheWorkerUnregistered) {
  Service service;
  struct Case {
    std::string token;
    std::string workerID;
    int protocolVersion;
    std::string error;
  };
  const Case cases[] = {
      {"", "page-1", 2, "webcam-worker/register: unsupported webcam worker protocol 2"},
      {"0123", "page-1", 1, "webcam-worker/register: invalid webcam worker token"},
      {"", "", 1, "webcam-worker/register: missing webcam worker id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Client page(service.port());
    page.Send("webcam-worker/register", api::Json{{"workerId", c.workerID},
                                                  {"token", c.token.empty() ? webcam::WorkerToken() : c.token},
                                                  {"protocolVersion", c.protocolVersion},
                                                  {"capabilities", {"camera-control-v1"}}});
    EXPECT_EQ(errorOf(page.Next("error")), c.error);
    EXPECT_FALSE(page.Receives("webcam-worker/registered"));
    EXPECT_FALSE(webcam::WorkerAvailable());
    EXPECT_EQ(webcam::SendSignal("x", nullptr).error().message(), "webview2 webcam worker is not available");
  }
  const auto status = service.Get("/api/internal/webcam-worker/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(api::ParseJSON(status.body)->at("data").at("available"), false);
}

TEST(WorkerProtocol, APageWithoutTheControlCapabilityGetsSignalsButNoCommands) {
  Service service;
  FakePage page(service.port());
  ASSERT_TRUE(page.Register(1, {"something-else"}));
  EXPECT_FALSE(webcam::WorkerAvailable());
  auto command = webcam::SendCommandResult(std::nullopt, "", "start", std::nullopt, "cam_1", {});
  EXPECT_EQ(command.error().message(), "webview2 webcam worker is not available");
  EXPECT_FALSE(page.Receives("webcam-worker/command"));

  ASSERT_TRUE(webcam::SendSignal("webcam-live/offer", api::Json{{"viewerId", "v1"}}));
  auto signal = page.Next("webcam-live/offer");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->value.value("viewerId", ""), "v1");
}

TEST(WorkerProtocol, AWorkerWithoutHeartbeatsGoesStaleAndComesBackWithTheNextOne) {
  Service service;
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  page.Heartbeat(api::Json::array({FakePage::LiveCamera("cam_1")}));
  ASSERT_TRUE(Eventually([] { return webcam::WorkerCameraState("cam_1").has_value(); }, 2s));
  EXPECT_TRUE(webcam::WorkerAvailable());

  // Longer than staleAfter without a heartbeat: unavailable, nothing torn down.
  std::this_thread::sleep_for(Service::FastTimings().staleAfter + 200ms);
  EXPECT_FALSE(webcam::WorkerAvailable());
  EXPECT_TRUE(webcam::WorkerCameraState("cam_1").has_value());
  EXPECT_FALSE(webcam::SendSignal("x", nullptr));

  page.Heartbeat();
  EXPECT_TRUE(Eventually([] { return webcam::WorkerAvailable(); }, 2s));
  EXPECT_FALSE(webcam::WorkerCameraState("cam_1").has_value());
}

TEST(WorkerProtocol, ResultsEndTheirCommands) {
  Service service;
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  struct Case {
    bool ok;
    std::string error;
    api::Json data;
    std::string want;  // the returned data as JSON, or the error
  };
  const Case cases[] = {
      {true, "", api::Json::array({api::Json{{"name", "Cam"}, {"deviceId", "d1"}}}), R"([{"name":"Cam","deviceId":"d1"}])"},
      {true, "", nullptr, "null"},
      {false, "webcam device not found", nullptr, "webcam device not found"},
      {false, "", nullptr, "webcam worker command failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto pending = sendAsync("list-devices");
    auto command = page.Next("webcam-worker/command");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->value.value("action", ""), "list-devices");
    EXPECT_EQ(command->value.value("cameraId", ""), "cam_1");
    EXPECT_FALSE(command->value.contains("camera"));
    EXPECT_FALSE(command->value.contains("modes"));
    const std::string requestID = command->value.value("requestId", "");
    EXPECT_EQ(requestID.size(), 36u);
    page.Result(requestID, c.ok, c.error, c.data);
    auto result = pending.get();
    EXPECT_EQ(result ? api::EncodeJSON(*result) : result.error().message(), c.want);
    // A second answer to the same request finds nobody waiting.
    page.Result(requestID, true);
    EXPECT_EQ(errorOf(page.Next("error")), "webcam-worker/result: unknown webcam worker request " + requestID);
  }
  Client stranger(service.port());
  stranger.Send("webcam-worker/result", api::Json{{"requestId", "r1"}, {"ok", true}});
  EXPECT_EQ(errorOf(stranger.Next("error")), "webcam-worker/result: result from unregistered webcam worker");
  stranger.Send("webcam-worker/result", api::Json{{"ok", true}});
  EXPECT_EQ(errorOf(stranger.Next("error")), "webcam-worker/result: missing webcam worker request id");
}

TEST(WorkerProtocol, CommandsTimeOutAfterTheirActionsTimeOrTheCallersDeadline) {
  Service service;
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  const webcam::Timings t = Service::FastTimings();
  struct Case {
    std::string action;
    webcam::Deadline deadline;
    std::chrono::milliseconds waits;
    std::string error;
  };
  const Case cases[] = {
      {"start", std::nullopt, t.commandTimeout, "webcam worker command start timed out"},
      {"list-devices", std::nullopt, t.listDevicesTimeout, "webcam worker command list-devices timed out"},
      {"list-devices", std::chrono::steady_clock::time_point{}, 300ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.error);
    page.Heartbeat();  // stays fresh through the longer waits
    ASSERT_TRUE(Eventually([] { return webcam::WorkerAvailable(); }, 2s));
    const auto began = std::chrono::steady_clock::now();
    auto pending = sendAsync(c.action, c.deadline ? std::optional(std::chrono::steady_clock::now() + c.waits)
                                                  : std::nullopt);
    auto result = pending.get();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_GE(took, c.waits - 50ms);
    // Room for a busy machine, still short of the next longer limit.
    EXPECT_LT(took, c.waits + 1000ms);
  }
  // The late answer is refused.
  auto command = page.Next("webcam-worker/command");
  ASSERT_TRUE(command);
  page.Result(command->value.value("requestId", ""), true);
  EXPECT_TRUE(page.Next("error"));
}

TEST(WorkerProtocol, ASecondPageTakesOverAndTheFirstOnesCommandsEndByTimeOut) {
  Service service;
  FakePage first(service.port(), "page-A");
  ASSERT_TRUE(first.Register());
  auto pending = sendAsync("start");
  ASSERT_TRUE(first.Next("webcam-worker/command"));

  FakePage second(service.port(), "page-B");
  ASSERT_TRUE(second.Register());
  first.Heartbeat();
  EXPECT_EQ(errorOf(first.Next("error")), "webcam-worker/heartbeat: heartbeat from unregistered webcam worker");
  auto result = pending.get();
  EXPECT_EQ(result.error().message(), "webcam worker command start timed out");

  auto next = sendAsync("stop");
  EXPECT_TRUE(second.AnswerCommand("stop", true));
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(first.Receives("webcam-worker/command"));
}

TEST(WorkerProtocol, PendingCommandsFailAtOnceWhenThePageGoesOrTheModuleStops) {
  Service service;
  {
    FakePage page(service.port());
    ASSERT_TRUE(page.Register());
    auto pending = sendAsync("start");
    ASSERT_TRUE(page.Next("webcam-worker/command"));
    const auto began = std::chrono::steady_clock::now();
    page.Close();
    EXPECT_EQ(pending.get().error().message(), "webcam worker disconnected");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms);
    EXPECT_FALSE(webcam::WorkerAvailable());
  }

  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  auto pending = sendAsync("start");
  ASSERT_TRUE(page.Next("webcam-worker/command"));
  // A program that would start if the module were not stopping.
  webcam::SetWorkerProcessSettings({service.origin(), {"/bin/sleep"}});
  webcam::Stop();
  EXPECT_EQ(pending.get().error().message(), "camera module is stopping");
  webcam::ensureWebcamWorkerProcess();
  EXPECT_EQ(webcam::webcamWorkerPid(), -1);
}

TEST(WorkerProtocol, TheStatusRouteListsTheReportedCameras) {
  Service service;
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  page.Heartbeat(api::Json::array({FakePage::LiveCamera("cam_2"), FakePage::LiveCamera("cam_1")}));
  ASSERT_TRUE(Eventually([] { return webcam::WorkerCameraIDs().size() == 2; }, 2s));
  const auto reply = service.Get("/api/internal/webcam-worker/status");
  EXPECT_EQ(reply.status, 200);
  auto body = api::ParseJSON(reply.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("code"), "SUCCESS");
  const api::Json& data = body->at("data");
  EXPECT_EQ(data.at("available"), true);
  EXPECT_EQ(data.at("directStreaming"), true);
  EXPECT_EQ(data.at("protocolVersion"), 1);
  auto ids = data.at("cameraIds").get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"cam_1", "cam_2"}));
}

}  // namespace
