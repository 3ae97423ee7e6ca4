// The webcam engines: starts and stops under "webview2" against a page
// played by a WebSocket client (or no worker at all).

#include <future>

#include <gtest/gtest.h>

#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/runtime.h"
#include "webcam/worker_process.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;

// Every failed start here carries this message, whatever the page answered; it is compared whole.
constexpr const char* kStartFailed = "Không thể khởi động hệ thống camera. Vui lòng liên hệ Kivandor để được hỗ trợ";

// Runs a start on its own thread, so the test can answer the page's commands while the start waits
// on them.
std::future<base::Status> startAsync(const models::Camera& camera) {
  return std::async(std::launch::async, [camera] {
    return webcam::startCameraInternal(camera, {{"record", 5, false}}, false, "", 0, 0, "", "");
  });
}

TEST(WebcamEngine, WithoutAWorkerProgramAStartFailsAfterItsWaitAndItsStopGoesToTheRecorder) {
  Service service;
  // Points the worker launcher at a program that does not exist, so no page ever registers.
  webcam::SetWorkerProcessSettings({service.origin(), {(service.home() / "no-such-worker").string()}});
  store::setConfiguredWebcamEngine("webview2");
  const auto began = std::chrono::steady_clock::now();
  const auto started = webcam::startCameraInternal(Webcam("cam_1"), {{"record", 5, false}}, true, "", 0, 0, "", "");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), kStartFailed);
  // The start fails only after its wait runs out; 50ms of slack allows for timer granularity.
  EXPECT_GE(took, Service::FastTimings().startWait - 50ms);
  // A failed start leaves no active engine and no worker process, shown as pid -1.
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "");
  EXPECT_EQ(webcam::webcamWorkerPid(), -1);
  // With no active engine, the stop falls to the recorder, which has no recording for this camera.
  EXPECT_EQ(webcam::stopCameraInternal("cam_1").error().message(), "no active recording found for this camera");
}

TEST(WebcamEngine, ARefusedStartIsFollowedByAStopBeforeItFails) {
  Service service;
  store::setConfiguredWebcamEngine("webview2");
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  auto started = startAsync(Webcam("cam_1"));
  // The page refuses the start; the start does not return this error text.
  auto start = page.AnswerCommand("start", false, "webcam device not found");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("camera").at("id"), "cam_1");
  // Modes are sent with their name and duration only.
  EXPECT_EQ(start->at("modes"), api::Json::parse(R"([{"name":"record","duration":5}])"));
  // Before the start fails, the engine sends a stop that names the camera by id alone.
  auto stop = page.AnswerCommand("stop", true);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->value("cameraId", ""), "cam_1");
  EXPECT_FALSE(stop->contains("camera"));
  EXPECT_EQ(started.get().error().message(), kStartFailed);
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "");
  EXPECT_FALSE(webcam::getWebviewRuntime("cam_1"));
}

TEST(WebcamEngine, AStopTheWorkerDoesNotConfirmKeepsTheCameraUntilOneDoes) {
  Service service;
  store::setConfiguredWebcamEngine("webview2");
  FakePage page(service.port());
  ASSERT_TRUE(page.Register());
  auto started = startAsync(Webcam("cam_1"));
  ASSERT_TRUE(page.AnswerCommand("start", true));
  ASSERT_TRUE(started.get());
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "webview2");
  auto runtime = webcam::getWebviewRuntime("cam_1");
  ASSERT_TRUE(runtime);
  // A started camera's runtime holds the requested record mode and also a view mode.
  EXPECT_TRUE(runtime->modes.contains("record"));
  EXPECT_TRUE(runtime->modes.contains("view"));

  // The configured engine no longer decides where the stop goes.
  store::setConfiguredWebcamEngine("ffmpeg");
  // The stop is routed to the engine recorded for the camera when it started.
  auto refused = std::async(std::launch::async, [] { return webcam::stopCameraInternal("cam_1"); });
  ASSERT_TRUE(page.AnswerCommand("stop", false, "busy"));
  // A refused stop returns the page's own message and leaves the engine and runtime in place.
  EXPECT_EQ(refused.get().error().message(), "busy");
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "webview2");
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_1"));

  auto stopped = std::async(std::launch::async, [] { return webcam::stopCameraInternal("cam_1"); });
  ASSERT_TRUE(page.AnswerCommand("stop", true));
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(webcam::getActiveWebcamEngine("cam_1"), "");
  EXPECT_FALSE(webcam::getWebviewRuntime("cam_1"));
}

}  // namespace
