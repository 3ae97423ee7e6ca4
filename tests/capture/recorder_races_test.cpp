// The windows in which two activities meet on one camera: an exit and a
// start, a failed restart and an address recovery, a mode expiry and a
// renewal, a replacement and the retry count, a failed start and the retry of
// the capture it stopped, a shutdown and a start, a stop's stream removal and
// the replacement's registration. Each test holds its
// window open with a slow hook or a slow stand-in, with real FFmpeg captures
// of a live RTSP source.

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace {

using namespace std::chrono_literals;
using capturetest::Capture;
using capturetest::Eventually;
using capturetest::kFFmpeg;
using capturetest::modes;

// A hook that waits inside until the test lets it go.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return opened_; });
  }
  bool waitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool opened_ = false;
};

bool capturing(const capture::RecorderPtr& recorder) { return recorder && recorder->cmd && !recorder->cmd->exited(); }

int retryCountOf(const capture::RecorderPtr& recorder) {
  std::lock_guard lock(recorder->mu);
  return recorder->retryCount;
}

// The recorder that follows the given one in the table, once it captures.
capture::RecorderPtr replacementOf(const capture::RecorderPtr& old, std::chrono::milliseconds timeout) {
  capture::RecorderPtr next;
  Eventually(
      [&] {
        next = capture::findRecorder(old->cameraID);
        return next && next != old && capturing(next);
      },
      timeout);
  return next != old && capturing(next) ? next : nullptr;
}

TEST_F(Capture, AStartDuringTheAddressRecoveryOfAnEndedCaptureIsNotSwitchedOff) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.maxQuickRetries = 0;  // the first exit goes straight to the recovery
  capture::SetRecorderTimings(timings);
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-42";
  capturetest::SetCameras({cam});
  auto gate = std::make_shared<Gate>();
  recoverAddressWith([gate](const models::Camera&) {
    gate->enter();
    return false;  // not found elsewhere
  });

  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto ended = capture::findRecorder("cam_1");
  ASSERT_EQ(::kill(ended->cmd->pid(), SIGKILL), 0);
  ASSERT_TRUE(gate->waitEntered(10s)) << "no recovery";

  // The station's next scan starts the camera while the recovery searches.
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto replacement = capture::findRecorder("cam_1");
  ASSERT_NE(replacement, ended);
  gate->open();

  EXPECT_FALSE(events_->WaitUntil([&] { return !events_->failures().empty(); }, 800ms))
      << events_->failures().front().reason;
  EXPECT_EQ(capture::findRecorder("cam_1"), replacement);
  EXPECT_TRUE(capturing(replacement));
}

TEST_F(Capture, ACaptureEndingWithoutALiveModeIsGivenUpWithoutAddressRecovery) {
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-42";
  capturetest::SetCameras({cam});
  auto recoveries = std::make_shared<std::atomic<int>>(0);
  recoverAddressWith([recoveries](const models::Camera&) {
    ++*recoveries;
    return true;
  });
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto recorder = capture::findRecorder("cam_1");
  {
    // The process dies just as its modes run out, before their timer fired.
    std::lock_guard lock(recorder->mu);
    recorder->timer.Stop();
    for (auto& [name, expiry] : recorder->modeExpirations) expiry = base::Now() - 1ms;
  }
  ASSERT_EQ(::kill(recorder->cmd->pid(), SIGKILL), 0);

  ASSERT_TRUE(events_->WaitUntil([&] { return !events_->failures().empty(); }, 5s)) << "not given up";
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(events_->failures().size(), 1u);
  EXPECT_EQ(events_->failures().front().reason, "ffmpeg_exit");
  EXPECT_EQ(recoveries->load(), 0);
  EXPECT_TRUE(events_->timeouts().empty());
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  EXPECT_EQ(processStarts_->load(), 1);
}

TEST_F(Capture, ACameraRecoveredAfterAFailedWatchdogRestartCapturesAgainWithItsModes) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.retryWait = 1500ms;  // the exit watcher's retry comes after the watchdog's look
  capture::SetRecorderTimings(timings);
  fakes::RtspSource moved;
  ASSERT_TRUE(moved.ok()) << moved.error();
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-42";
  capturetest::SetCameras({cam});
  recoverAddressWith([newAddress = moved.url()](const models::Camera&) {
    capturetest::SetCameraMainstream("cam_1", newAddress);
    return true;
  });

  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto died = capture::findRecorder("cam_1");
  base::Time recordExpiry;
  {
    std::lock_guard lock(died->mu);
    recordExpiry = died->modeExpirations.at("record");
  }
  ASSERT_EQ(::kill(died->cmd->pid(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return retryCountOf(died) == 1; }, 5s)) << "no retry under way";

  // The watchdog looks first; its restart cannot start FFmpeg.
  failNextStarts(1);
  capture::checkSingleRecorderHealth(died);

  ASSERT_TRUE(Eventually(
      [&] {
        auto current = capture::findRecorder("cam_1");
        return current && current != died && current->camera.mainstream == moved.url();
      },
      10s))
      << "nothing captures after the recovery";
  auto resumed = capture::findRecorder("cam_1");
  EXPECT_TRUE(capturing(resumed));
  {
    std::lock_guard lock(resumed->mu);
    EXPECT_EQ(resumed->modeExpirations.at("record"), recordExpiry);
    EXPECT_EQ(resumed->retryCount, 0);
  }
  // Found again, the camera is no failure: its stations stay active.
  EXPECT_TRUE(events_->failures().empty());

  // The exit watcher's retry of the old capture then finds it replaced.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capture::findRecorder("cam_1"), resumed);
  EXPECT_TRUE(capturing(resumed));
  EXPECT_EQ(processStarts_->load(), 3);  // the first start, the failed restart, the resumed capture
}

TEST_F(Capture, AnExpiryDoesNotStopTheCaptureThatAStartRenewedMeanwhile) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.modeMinute = 1s;
  capture::SetRecorderTimings(timings);
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 1}})));
  auto recorder = capture::findRecorder("cam_1");

  // The renewing start is under way (slowly) when the modes run out; the
  // expiry's stop waits behind it.
  std::this_thread::sleep_for(200ms);
  slowDownStarts(1500ms);
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  slowDownStarts(0ms);

  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(capture::findRecorder("cam_1"), recorder);
  EXPECT_TRUE(capturing(recorder));
  EXPECT_TRUE(recorder->HasLiveMode("record"));
  EXPECT_TRUE(events_->timeouts().empty());
  EXPECT_EQ(processStarts_->load(), 1);
}

// A start that stops the camera's capture and then fails leaves the camera
// without capture, whether that capture ran or had ended and waited for its
// retry (the camera went away). What follows is what follows an exit: with a
// live mode and quick retries left the capture is retried once, with its
// modes, and picks the camera up once it is back; with none left the camera
// is given up after its address recovery, and reported once.
struct FailedStartCase {
  std::string name;
  bool cameraGone;  // the capture ended and its retry waits when the start comes
  int quickRetries;
  bool capturesAgain;  // else the camera is reported
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStartAfterAStop : public Capture, public testing::WithParamInterface<FailedStartCase> {
 protected:
  void adjust(capture::RecorderTimings& timings) override {
    timings.retryWait = 1500ms;  // a retry under way still waits when the start comes
    timings.maxQuickRetries = GetParam().quickRetries;
  }
};

TEST_P(FailedStartAfterAStop, IsFollowedUpAsTheExitOfTheCapture) {
  const FailedStartCase& c = GetParam();
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-9";
  capturetest::SetCameras({cam});
  auto recoveries = std::make_shared<std::atomic<int>>(0);
  recoverAddressWith([recoveries](const models::Camera&) {
    ++*recoveries;
    return false;  // not found elsewhere
  });
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto stopped = capture::findRecorder("cam_1");
  base::Time recordExpiry;
  {
    std::lock_guard lock(stopped->mu);
    recordExpiry = stopped->modeExpirations.at("record");
  }

  if (c.cameraGone) {
    const int port = source_->port();
    source_->Kill();
    ASSERT_TRUE(Eventually([&] { return retryCountOf(stopped) == 1; }, 10s)) << "no retry under way";
    // The next scan renews the modes; the probe of the stream finds nothing.
    auto renewed = capture::startLegacyCameraInternal(cam, modes({{"record", 5}}), false, "", 0, 0, "", "");
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().message().starts_with("invalid camera resolution")) << renewed.error().message();
    if (c.capturesAgain) {
      fakes::RtspSource::Options back;
      back.port = port;
      source_ = std::make_unique<fakes::RtspSource>(back);
      ASSERT_TRUE(source_->ok()) << source_->error();
    }
  } else {
    // A start that asks for another form replaces the running capture, and
    // FFmpeg cannot run.
    failNextStarts(1);
    auto heavy = start(cam, modes({{"qr", 5}}));
    ASSERT_FALSE(heavy);
    EXPECT_TRUE(heavy.error().message().starts_with("failed to start ffmpeg")) << heavy.error().message();
  }

  if (c.capturesAgain) {
    auto resumed = replacementOf(stopped, 20s);
    ASSERT_TRUE(resumed) << "nothing captures";
    EXPECT_TRUE(segmentsGrow("cam_1"));
    {
      std::lock_guard lock(resumed->mu);
      EXPECT_EQ(resumed->modeExpirations.at("record"), recordExpiry);
    }
    EXPECT_TRUE(events_->failures().empty()) << events_->failures().front().reason;
    EXPECT_EQ(recoveries->load(), 0);
    EXPECT_EQ(capturetest::RunningChildren(kFFmpeg).size(), 1u);
    return;
  }
  ASSERT_TRUE(events_->WaitUntil([&] { return !events_->failures().empty(); }, 20s)) << "not reported";
  const auto failure = events_->failures().front();
  EXPECT_EQ(failure.cameraID, "cam_1");
  EXPECT_EQ(failure.reason, "ffmpeg_exit");
  EXPECT_FALSE(failure.err.empty());
  EXPECT_EQ(recoveries->load(), 1);
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  // Once: a second follow-up of the same end would report again.
  EXPECT_FALSE(events_->WaitUntil([&] { return events_->failures().size() > 1; }, 1s));
  // The first start, then the retry that was under way or the failed start.
  EXPECT_EQ(processStarts_->load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStartAfterAStop,
    testing::Values(FailedStartCase{"CameraBackDuringTheRetries", true, 20, true},
                    FailedStartCase{"CameraGoneAndTheLastRetryUnderWay", true, 1, false},
                    FailedStartCase{"RunningCaptureWithRetriesLeft", false, 3, true},
                    FailedStartCase{"RunningCaptureWithoutRetries", false, 0, false}),
    [](const testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

class QuickRetries : public Capture {
 protected:
  void adjust(capture::RecorderTimings& timings) override {
    timings.quickExitLimit = 1500ms;
    timings.maxQuickRetries = 1;
  }
};

TEST_F(QuickRetries, AReplacementOfACaptureThatRanHealthyGetsItsRetriesAgain) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto first = capture::findRecorder("cam_1");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(first->cmd->pid(), SIGKILL), 0);
  auto retried = replacementOf(first, 5s);
  ASSERT_TRUE(retried) << "no retry";
  EXPECT_EQ(retryCountOf(retried), 1);  // the limit: one more quick exit would end it

  // It runs healthy past the quick-exit limit; then a scan asks for "qr".
  std::this_thread::sleep_for(1700ms);
  ASSERT_TRUE(start(cam, modes({{"qr", 5}})));
  auto heavy = capture::findRecorder("cam_1");
  ASSERT_NE(heavy, retried);
  EXPECT_EQ(retryCountOf(heavy), 0);

  // The heavy process dies early: it still gets its retry.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(heavy->cmd->pid(), SIGKILL), 0);
  auto again = replacementOf(heavy, 5s);
  EXPECT_TRUE(again) << "no retry";
  EXPECT_TRUE(events_->failures().empty()) << events_->failures().front().reason;
}

TEST_F(Capture, NoCaptureStartsOnceTheShutdownBegan) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  const models::Camera other = addCamera("cam_2", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));

  // A start still probing when the shutdown begins is not waited for, and
  // sees the shutdown once its probe ends: it spawns nothing.
  slowDownStarts(3s);
  base::Status inFlight;
  std::atomic<bool> requestEnded{false};
  std::thread request([&] {
    inFlight = start(other, modes({{"record", 5}}));
    requestEnded = true;
  });
  std::this_thread::sleep_for(200ms);
  capture::StopAllRecorders();
  EXPECT_FALSE(requestEnded);
  request.join();
  ASSERT_FALSE(inFlight);
  EXPECT_EQ(inFlight.error().message(), "capture is shutting down");
  slowDownStarts(0ms);

  // A request served after it starts nothing.
  auto late = start(cam, modes({{"record", 5}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "capture is shutting down");
  EXPECT_TRUE(capture::listRecorders().empty());
  EXPECT_TRUE(Eventually([] { return capturetest::RunningChildren(kFFmpeg).empty(); }, 2s));
  EXPECT_EQ(processStarts_->load(), 1);
}

TEST_F(Capture, LiveViewSurvivesASlowStreamRemovalAtARestart) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  ASSERT_TRUE(streamingServer_.WaitForRequests(2, 5s));

  // The server takes its time to tear streams down; "qr" restarts the process.
  streamingServer_.SetReplyDelay(600ms, "DELETE");
  ASSERT_TRUE(start(cam, modes({{"qr", 5}})));
  ASSERT_TRUE(streamingServer_.WaitForRequests(6, 8s));  // two removals, two registrations
  std::this_thread::sleep_for(300ms);
  const auto requests = streamingServer_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[4].method, "PUT");
  EXPECT_EQ(requests[5].method, "PUT");
  const auto streams = streamingServer_.streams();
  const std::vector<std::pair<std::string, std::string>> want = {{"cam_1", source_->url()},
                                                                  {"cam_1_mainstream", source_->url()}};
  EXPECT_EQ(streams, want);
}

}  // namespace
