// The webview runtime: mode expiry, health from heartbeats and the one
// failure report per unhealthy period, on shortened minutes and delays.

#include <gtest/gtest.h>

#include "capture/hooks.h"
#include "webcam/runtime.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;

// Collects what the capture hooks report. The hooks may run on runtime threads, so both vectors
// are touched only under mu.
struct Reports {
  std::mutex mu;
  std::vector<std::string> timeouts;
  std::vector<std::pair<std::string, std::string>> failures;  // reason code, text

  size_t failureCount() {
    std::lock_guard lock(mu);
    return failures.size();
  }
};

// Installs process-wide hooks that each hold the shared_ptr, so Reports stays alive after this
// returns. Failure calls also check that the camera is cam_1 and that no command text comes with a
// webview failure.
std::shared_ptr<Reports> collectReports() {
  auto reports = std::make_shared<Reports>();
  capture::CameraTimeoutHook = [reports](const std::string& id) {
    std::lock_guard lock(reports->mu);
    reports->timeouts.push_back(id);
  };
  capture::CameraFailureHook = [reports](const std::string& id, const std::string& reason, const std::string& cmd,
                                         const std::string& err) {
    EXPECT_EQ(id, "cam_1");
    EXPECT_EQ(cmd, "");
    std::lock_guard lock(reports->mu);
    reports->failures.emplace_back(reason, err);
  };
  return reports;
}

// Builds a heartbeat entry for cam_1 whose last frame is frameAge old. The 1000 ms age used below
// counts as stale, while 0 ms counts as fresh.
webcam::WebcamWorkerCameraState state(const std::string& trackState, std::chrono::milliseconds frameAge,
                                      const std::string& error = "") {
  webcam::WebcamWorkerCameraState s;
  s.cameraId = "cam_1";
  s.trackState = trackState;
  s.lastFrameAt = base::Now() - frameAge;
  s.error = error;
  return s;
}

// Keeps the fast timings but sets the length of one mode minute, so mode durations below are
// counted in these units.
webcam::Timings withMinute(std::chrono::nanoseconds minute) {
  webcam::Timings t = Service::FastTimings();
  t.modeMinute = minute;
  return t;
}

TEST(WebviewRuntime, StartsExtendModesAndARecordCarriesItsView) {
  Service service(withMinute(std::chrono::minutes(1)));
  const base::Time before = base::Now();
  // A 5-minute record also brings a view mode with the same expiry.
  webcam::upsertWebviewRuntime("cam_1", {{"record", 5, false}}, false);
  auto runtime = webcam::getWebviewRuntime("cam_1");
  ASSERT_TRUE(runtime);
  const base::Time fiveMinutes = runtime->modes.at("record");
  EXPECT_GE(fiveMinutes, before + std::chrono::minutes(5));
  EXPECT_EQ(runtime->modes.at("view"), fiveMinutes);
  EXPECT_TRUE(runtime->healthy);
  EXPECT_FALSE(runtime->isManual);

  // A shorter view request leaves the later expiry in place, while isManual true is stored.
  webcam::upsertWebviewRuntime("cam_1", {{"view", 2, false}}, true);
  EXPECT_EQ(webcam::getWebviewRuntime("cam_1")->modes.at("view"), fiveMinutes);
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_1")->isManual);
  // With its third field true, the 2-minute view replaces the later expiry. The empty name and the
  // zero-duration qr add no mode, leaving only record and view.
  webcam::upsertWebviewRuntime("cam_1", {{"view", 2, true}, {"", 9, false}, {"qr", 0, false}}, false);
  runtime = webcam::getWebviewRuntime("cam_1");
  EXPECT_LT(runtime->modes.at("view"), fiveMinutes);
  EXPECT_EQ(runtime->modes.size(), 2u);
  EXPECT_TRUE(runtime->isManual);  // never cleared while the record lives
  EXPECT_EQ(webcam::isCameraRuntimeActiveHealthy("cam_1"), std::make_pair(true, true));
  EXPECT_TRUE(webcam::isCameraRuntimeManual("cam_1"));
  EXPECT_EQ(webcam::isCameraRuntimeActiveHealthy("cam_2"), std::make_pair(false, false));
}

TEST(WebviewRuntime, ModeStatusesShowWholeSecondsLeft) {
  // One "minute" of 90.6 seconds: a duration of 1 leaves 90.6 seconds.
  Service service(withMinute(std::chrono::milliseconds(90600)));
  EXPECT_FALSE(webcam::getWebviewModeStatuses("cam_1"));
  webcam::upsertWebviewRuntime("cam_1", {{"record", 1, false}}, false);
  auto statuses = webcam::getWebviewModeStatuses("cam_1");
  ASSERT_TRUE(statuses);
  // Two statuses: record and the view it carries.
  ASSERT_EQ(statuses->size(), 2u);
  for (const auto& status : *statuses) {
    // 90.6 seconds is shown as 90, not rounded up to 91.
    EXPECT_EQ(status.remainingSec, 90) << status.name;
    // Only record carries a health flag; view has none.
    EXPECT_EQ(status.isHealthy.has_value(), status.name == "record") << status.name;
    if (status.isHealthy) {
      EXPECT_TRUE(*status.isHealthy);
    }
  }
}

TEST(WebviewRuntime, ExpiringModesAreBroadcastAndTheLastOneStopsTheCamera) {
  Service service(withMinute(100ms));
  auto reports = collectReports();
  Client watcher(service.port());
  ASSERT_TRUE(watcher.connected());
  std::this_thread::sleep_for(50ms);  // the hub has taken the client in

  webcam::upsertWebviewRuntime("cam_1", {{"qr", 3, false}, {"record", 10, false}}, false);
  auto names = [](const Message& m) {
    std::vector<std::string> list;
    // A removed record is broadcast with null modes. This maps it to {"null"} to tell it apart
    // from an empty list.
    if (m.value.at("modes").is_null()) return std::vector<std::string>{"null"};
    for (const auto& mode : m.value.at("modes")) list.push_back(mode.at("name"));
    std::sort(list.begin(), list.end());
    return list;
  };
  auto first = watcher.Next("camera/mode/status");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value.at("cameraId"), "cam_1");
  EXPECT_EQ(names(*first), (std::vector<std::string>{"qr", "record", "view"}));
  // "qr" goes at 300 ms, "record" with its "view" at 1 second.
  auto second = watcher.Next("camera/mode/status", 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), (std::vector<std::string>{"record", "view"}));
  {
    std::lock_guard lock(reports->mu);
    // qr expiring alone must not stop the camera.
    EXPECT_TRUE(reports->timeouts.empty());
  }
  auto last = watcher.Next("camera/mode/status", 2s);
  ASSERT_TRUE(last);
  // The last expiry broadcasts an empty list, and only then does the timeout hook fire.
  EXPECT_EQ(names(*last), std::vector<std::string>{});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(reports->mu);
    return !reports->timeouts.empty();
  }, 2s));
  // Nothing captured it, so the stop failed and the record stays without modes.
  EXPECT_EQ(webcam::isCameraRuntimeActiveHealthy("cam_1"), std::make_pair(false, true));
  EXPECT_EQ(webcam::getWebviewModeStatuses("cam_1")->size(), 0u);

  webcam::removeWebviewRuntime("cam_1");
  auto removed = watcher.Next("camera/mode/status");
  ASSERT_TRUE(removed);
  // Removing the record broadcasts null modes.
  EXPECT_EQ(names(*removed), std::vector<std::string>{"null"});
}

TEST(WebviewRuntime, AStartWithoutDurationsStopsAtOnce) {
  Service service;
  auto reports = collectReports();
  // A duration of 0 adds no mode, so the record starts with nothing to keep it alive and the
  // timeout hook reports cam_1.
  webcam::upsertWebviewRuntime("cam_1", {{"record", 0, false}}, false);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(reports->mu);
    return reports->timeouts == std::vector<std::string>{"cam_1"};
  }, 1s));
}

TEST(WebviewRuntime, AnUnhealthyCameraIsReportedOncePerUnhealthyPeriod) {
  Service service(withMinute(std::chrono::minutes(1)));
  auto reports = collectReports();
  // 300 ms in FastTimings. A failure is reported only after the camera has stayed unhealthy this
  // long.
  const auto delay = Service::FastTimings().failureDelay;
  webcam::upsertWebviewRuntime("cam_1", {{"record", 5, false}}, false);

  // A stale frame, made good again within the delay: nothing reported.
  webcam::updateWebviewRuntimeHeartbeat({state("live", 1000ms)});
  auto runtime = webcam::getWebviewRuntime("cam_1");
  // The stale frame marks the camera unhealthy at once, with a fixed error text, but no report is
  // made yet.
  EXPECT_FALSE(runtime->healthy);
  EXPECT_EQ(runtime->workerState.error, "webcam is not producing video frames");
  webcam::updateWebviewRuntimeHeartbeat({state("live", 0ms)});
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_1")->healthy);
  // Sleeping past the delay shows that the healthy heartbeat cancelled the pending report.
  std::this_thread::sleep_for(delay + 200ms);
  EXPECT_EQ(reports->failureCount(), 0u);

  // Staying unhealthy: one report, however many heartbeats.
  webcam::updateWebviewRuntimeHeartbeat({state("ended", 0ms, "webcam device disconnected")});
  webcam::updateWebviewRuntimeHeartbeat({state("ended", 0ms, "webcam device disconnected")});
  // delay * 3 leaves room for the report after its 300 ms wait; the repeated heartbeats must not
  // add a second one.
  ASSERT_TRUE(Eventually([&] { return reports->failureCount() == 1; }, delay * 3));
  webcam::updateWebviewRuntimeHeartbeat({state("ended", 0ms, "webcam device disconnected")});
  std::this_thread::sleep_for(delay + 200ms);
  EXPECT_EQ(reports->failureCount(), 1u);

  // Healthy once, then unhealthy again: reported again, with the track state
  // when there is no error text.
  webcam::updateWebviewRuntimeHeartbeat({state("live", 0ms)});
  auto muted = state("muted", 0ms);
  webcam::updateWebviewRuntimeHeartbeat({muted});
  ASSERT_TRUE(Eventually([&] { return reports->failureCount() == 2; }, delay * 3));
  std::lock_guard lock(reports->mu);
  EXPECT_EQ(reports->failures[0], std::make_pair(std::string("webcam_disconnected"), std::string("webcam device disconnected")));
  // Both reports use the webcam_disconnected reason code; only the text differs.
  EXPECT_EQ(reports->failures[1], std::make_pair(std::string("webcam_disconnected"), std::string("webcam track state is muted")));
}

TEST(WebviewRuntime, ACameraMissingFromTheHeartbeatsTooLongIsUnhealthy) {
  Service service(withMinute(std::chrono::minutes(1)));
  auto reports = collectReports();
  webcam::upsertWebviewRuntime("cam_1", {{"record", 5, false}}, false);
  webcam::upsertWebviewRuntime("cam_2", {{"record", 5, false}}, false);
  // cam_2 is never listed in any heartbeat.
  webcam::updateWebviewRuntimeHeartbeat({state("live", 0ms)});
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_1")->healthy);

  // Heartbeats keep coming but no longer list the camera.
  webcam::updateWebviewRuntimeHeartbeat({});
  // One heartbeat without the camera is not yet unhealthy; the absence must outlast
  // cameraHeartbeatTimeout, 600 ms in FastTimings.
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_1")->healthy);
  std::this_thread::sleep_for(Service::FastTimings().cameraHeartbeatTimeout + 100ms);
  // This heartbeat arrives past the 600 ms timeout and finds cam_1 still absent.
  webcam::updateWebviewRuntimeHeartbeat({});
  auto runtime = webcam::getWebviewRuntime("cam_1");
  EXPECT_FALSE(runtime->healthy);
  EXPECT_EQ(runtime->workerState.error, "webcam worker heartbeat timed out");
  // A camera that was never listed keeps its health.
  EXPECT_TRUE(webcam::getWebviewRuntime("cam_2")->healthy);
  // 2 s covers the 300 ms failure delay.
  ASSERT_TRUE(Eventually([&] { return reports->failureCount() == 1; }, 2s));
  std::lock_guard lock(reports->mu);
  EXPECT_EQ(reports->failures[0].second, "webcam worker heartbeat timed out");
}

}  // namespace
