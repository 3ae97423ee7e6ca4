// The continuous recorder with real FFmpeg processes against a live RTSP
// source: segments, forms, mode expiry, retries, the watchdog, stops.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/frame_reader.h"
#include "capture/hooks.h"
#include "capture/mode_status.h"
#include "capture/orphan_processes.h"
#include "capture/recorder.h"
#include "capture/stream_probe.h"
#include "capture/watchdog.h"
#include "fakes/rtsp_source.h"
#include "fakes/streaming_server.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "capture_fixture.h"

namespace {

using namespace std::chrono_literals;
using capturetest::Eventually;
using capturetest::Events;

using capturetest::Capture;
using capturetest::kFFmpeg;
using capturetest::modes;

// A stream of a real camera's bit rate: the heavy form's segment output only
// reaches the file in large blocks.
class BusyCapture : public Capture {
 protected:
  fakes::RtspSource::Options sourceOptions() override {
    fakes::RtspSource::Options options;
    options.bitrate = 3000;
    options.pattern = "snow";
    return options;
  }
};

TEST_F(BusyCapture, LightFormWritesSegmentsAndTheHeavyFormKeepsWritingWithPictures) {
  models::Camera cam = addCamera("cam_1", source_->url("/main", "admin:secret"));
  cam.customOutputArgs = "-segment_time 2";  // two-second segments in the light form
  capturetest::SetCameras({cam});

  // Without a known format the main stream is probed.
  ASSERT_TRUE(capture::startLegacyCameraInternal(cam, modes({{"record", 10}}), false, "", 0, 0, "", ""));
  auto light = capture::findRecorder("cam_1");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->width, 640);
  EXPECT_EQ(light->height, 360);
  EXPECT_EQ(light->videoCodec, "h264");
  {
    std::lock_guard lock(light->mu);
    EXPECT_FALSE(light->isHeavy);
    EXPECT_TRUE(light->isRecording);
    EXPECT_NE(light->ffmpegCmd.find("-c:v copy -an -f segment"), std::string::npos) << light->ffmpegCmd;
  }
  ASSERT_TRUE(Eventually([&] { return capturetest::Segments("cam_1").size() >= 2; }, 15s)) << "no segments";
  // The light form registers its streams with the streaming server.
  ASSERT_TRUE(streamingServer_.WaitForRequests(2, 5s));
  EXPECT_EQ(streamingServer_.requests()[0].name, "cam_1");
  EXPECT_EQ(streamingServer_.requests()[0].src, source_->url("/main", "admin:secret"));
  base::Time recordExpiry;
  {
    std::lock_guard lock(light->mu);
    recordExpiry = light->modeExpirations.at("record");
  }

  // "qr" needs the heavy form: the process is replaced, the record expiry kept.
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto frameBytes = std::make_shared<std::atomic<size_t>>(0);
  auto frameSizes = std::make_shared<std::atomic<bool>>(true);
  capture::QRFrameHook = [frames, frameBytes, frameSizes](const capture::RecorderPtr&, const capture::RawFrame& frame) {
    *frameBytes = frame.data.size();
    if (frame.width != 640 || frame.height != 360) *frameSizes = false;
    ++*frames;
  };
  const int lightPid = light->cmd->pid();
  cam.customOutputArgs.clear();  // the segment length lives inside the tee list there
  ASSERT_TRUE(start(cam, modes({{"qr", 10}})));
  auto heavy = capture::findRecorder("cam_1");
  ASSERT_TRUE(heavy);
  ASSERT_NE(heavy, light);
  EXPECT_FALSE(capturetest::Running(lightPid));
  {
    std::lock_guard lock(heavy->mu);
    EXPECT_TRUE(heavy->isHeavy);
    EXPECT_TRUE(heavy->isRecording);
    EXPECT_EQ(heavy->modeExpirations.at("record"), recordExpiry);
    EXPECT_TRUE(heavy->modeExpirations.contains("qr"));
  }
  ASSERT_TRUE(Eventually([&] { return *frames >= 3; }, 10s)) << "no pictures";
  EXPECT_EQ(frameBytes->load(), 640u * 360u * 3u / 2u);
  EXPECT_TRUE(*frameSizes);
  EXPECT_TRUE(segmentsGrow("cam_1"));
  {
    std::lock_guard lock(heavy->mu);  // the frame task writes it
    EXPECT_GT(heavy->lastDataTime, heavy->startedAt);
  }

  EXPECT_EQ(capturetest::RunningChildren(kFFmpeg).size(), 1u);
  EXPECT_EQ(processStarts_->load(), 2);

  // Every mode broadcast names the camera; the password never leaves.
  auto statuses = events_->messages("camera/mode/status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().value["cameraId"], "cam_1");
}

TEST_F(Capture, ModesExpireAndTheCameraStops) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.modeMinute = 1500ms;
  capture::SetRecorderTimings(timings);
  const models::Camera cam = addCamera("cam_1", source_->url());

  testing::internal::CaptureStderr();
  ASSERT_TRUE(start(cam, modes({{"record", 1}})));
  const std::string startLog = testing::internal::GetCapturedStderr();
  // The capture's lines name the camera by its name.
  for (const char* line : {"[recording] Initialized recorder resolution cam=\"Camera cam_1\" height=360 width=640",
                           "[recording] Starting FFmpeg process cam=\"Camera cam_1\""}) {
    EXPECT_NE(startLog.find(line), std::string::npos) << line << "\n" << startLog;
  }
  const int pid = pidOf("cam_1");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(events_->WaitUntil([&] { return !events_->timeouts().empty(); }, 5s)) << "no timeout";
  EXPECT_EQ(events_->timeouts().front(), "cam_1");
  ASSERT_TRUE(Eventually([] { return capture::findRecorder("cam_1") == nullptr; }, 3s));
  EXPECT_TRUE(Eventually([&] { return !capturetest::Running(pid); }, 3s));
  EXPECT_TRUE(events_->failures().empty());

  // The stop is announced with an empty list, not null.
  auto statuses = events_->messages("camera/mode/status");
  ASSERT_FALSE(statuses.empty());
  ASSERT_TRUE(events_->WaitUntil(
      [&] {
        auto last = events_->messages("camera/mode/status").back().value;
        return last["modes"].is_array() && last["modes"].empty();
      },
      2s));
  EXPECT_FALSE(capture::GetRecorderModes("cam_1").has_value());
}

TEST_F(Capture, WhenRecordExpiresTheProcessRestartsWithoutSegmentsAndKeepsQR) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.modeMinute = 1500ms;
  capture::SetRecorderTimings(timings);
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"qr", 6}, {"record", 1}})));
  auto recording = capture::findRecorder("cam_1");
  ASSERT_TRUE(recording);

  // A start without modes and with the same form changes nothing.
  ASSERT_TRUE(start(cam, {}));
  EXPECT_EQ(capture::findRecorder("cam_1"), recording);
  EXPECT_EQ(processStarts_->load(), 1);

  ASSERT_TRUE(Eventually(
      [&] {
        auto current = capture::findRecorder("cam_1");
        return current && current != recording;
      },
      8s));
  auto qrOnly = capture::findRecorder("cam_1");
  {
    std::lock_guard lock(qrOnly->mu);
    EXPECT_TRUE(qrOnly->isHeavy);
    EXPECT_FALSE(qrOnly->isRecording);
    EXPECT_EQ(qrOnly->modeExpirations.size(), 1u);
    EXPECT_TRUE(qrOnly->modeExpirations.contains("qr"));
    EXPECT_EQ(qrOnly->ffmpegCmd.find("-f tee"), std::string::npos) << qrOnly->ffmpegCmd;
  }
  // Neither "record" nor "view" is left: the live streams are withdrawn.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : streamingServer_.requests()) {
          if (r.method == "DELETE" && r.name == "cam_1") return true;
        }
        return false;
      },
      3s));
  EXPECT_TRUE(events_->timeouts().empty());
  EXPECT_TRUE(events_->failures().empty());
}

TEST_F(Capture, LosingTheSourceReachesTheRetryLimitWithoutSound) {
  const models::Camera cam = addCamera("cam_1", source_->url("/main", "admin:secret"));
  ASSERT_TRUE(start(cam, modes({{"record", 5}}), "cam_1", "micrortsp"));
  {
    auto recorder = capture::findRecorder("cam_1");
    std::lock_guard lock(recorder->mu);
    EXPECT_NE(recorder->ffmpegCmd.find("-c:a aac"), std::string::npos);
  }
  std::this_thread::sleep_for(1s);
  source_->Kill();

  ASSERT_TRUE(events_->WaitUntil([&] { return !events_->failures().empty(); }, 30s)) << "no failure";
  const auto failure = events_->failures().front();
  EXPECT_EQ(failure.cameraID, "cam_1");
  EXPECT_EQ(failure.reason, "ffmpeg_exit");
  // The hook gets the real texts; the last retry ran without sound.
  EXPECT_NE(failure.cmd.find("rtsp://admin:secret@127.0.0.1"), std::string::npos) << failure.cmd;
  EXPECT_EQ(failure.cmd.find("-c:a"), std::string::npos) << failure.cmd;
  EXPECT_FALSE(failure.err.empty());
  EXPECT_EQ(processStarts_->load(), 4);  // the first start and three retries
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_->failures().size(), 1u);
  EXPECT_TRUE(events_->WaitUntil(
      [&] {
        auto last = events_->messages("camera/mode/status").back().value;
        return last["modes"].is_array() && last["modes"].empty();
      },
      2s));
}

TEST_F(Capture, AStopDuringTheRetryWaitIsHonoured) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.retryWait = 1500ms;
  capture::SetRecorderTimings(timings);
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto recorder = capture::findRecorder("cam_1");
  std::this_thread::sleep_for(800ms);
  source_->Kill();
  ASSERT_TRUE(Eventually([&] { return recorder->cmd->exited(); }, 10s));
  std::this_thread::sleep_for(200ms);  // inside the retry wait now

  EXPECT_TRUE(capture::stopLegacyCameraInternal("cam_1"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  EXPECT_EQ(processStarts_->load(), 1);
  EXPECT_TRUE(events_->failures().empty());
  EXPECT_TRUE(capturetest::RunningChildren(kFFmpeg).empty());
}

TEST_F(Capture, AnRTSPCameraThatMovedIsFoundAgainWhenRetriesRunOut) {
  fakes::RtspSource moved;
  ASSERT_TRUE(moved.ok()) << moved.error();
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-42";
  capturetest::SetCameras({cam});
  auto recoveries = std::make_shared<std::atomic<int>>(0);
  recoverAddressWith([recoveries, newAddress = moved.url()](const models::Camera& c) {
    if (c.serialNumber != "SN-42") return false;
    ++*recoveries;
    capturetest::SetCameraMainstream("cam_1", newAddress);
    return true;
  });

  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  std::this_thread::sleep_for(800ms);
  source_->Kill();

  ASSERT_TRUE(Eventually([&] { return *recoveries > 0; }, 20s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto recorder = capture::findRecorder("cam_1");
        return recorder && recorder->camera.mainstream == moved.url() && recorder->cmd &&
               !recorder->cmd->exited() && base::Now() - recorder->startedAt > 1500ms;
      },
      10s));
  EXPECT_EQ(recoveries->load(), 1);
  EXPECT_TRUE(events_->failures().empty());
  auto recorder = capture::findRecorder("cam_1");
  std::lock_guard lock(recorder->mu);
  EXPECT_TRUE(recorder->modeExpirations.contains("record"));
  EXPECT_EQ(recorder->retryCount, 0);
}

class WatchedCapture : public Capture {
 protected:
  // A heavy start on a busy machine needs a few seconds to its first picture.
  static constexpr auto kStallAfter = 5s;
  // Past the stall limit, several watchdog passes.
  static constexpr auto kPastTheStallLimit = kStallAfter + 1500ms;

  void adjust(capture::RecorderTimings& timings) override {
    timings.rtspStallAfter = kStallAfter;
    timings.watchdogInterval = 300ms;
  }
};

TEST_F(WatchedCapture, AFrozenCaptureIsRestartedByTheWatchdog) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  auto frames = std::make_shared<std::atomic<int>>(0);
  capture::QRFrameHook = [frames](const capture::RecorderPtr&, const capture::RawFrame&) { ++*frames; };
  ASSERT_TRUE(start(cam, modes({{"qr", 5}, {"record", 5}})));
  auto frozen = capture::findRecorder("cam_1");
  ASSERT_TRUE(Eventually([&] { return *frames > 0; }, 10s));
  base::Time qrExpiry;
  {
    std::lock_guard lock(frozen->mu);
    qrExpiry = frozen->modeExpirations.at("qr");
  }
  capture::StartWatchdog();

  const int frozenPid = frozen->cmd->pid();
  ASSERT_EQ(::kill(frozenPid, SIGSTOP), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto current = capture::findRecorder("cam_1");
        return current && current != frozen;
      },
      kStallAfter + 10s))
      << "not restarted";
  {
    // Health followed the process while it was frozen.
    std::lock_guard lock(frozen->mu);
    EXPECT_FALSE(frozen->isHealthy);
  }
  EXPECT_TRUE(Eventually([&] { return !capturetest::Running(frozenPid); }, 5s));

  const int before = *frames;
  EXPECT_TRUE(Eventually([&] { return *frames > before; }, 10s));
  auto fresh = capture::findRecorder("cam_1");
  ASSERT_TRUE(fresh);
  {
    std::lock_guard lock(fresh->mu);
    EXPECT_EQ(fresh->modeExpirations.at("qr"), qrExpiry);
    EXPECT_TRUE(fresh->isHealthy);
  }
  EXPECT_TRUE(events_->failures().empty());
}

TEST_F(WatchedCapture, ACaptureWhoseCameraWasDeletedIsNotRestarted) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"qr", 5}})));
  auto frozen = capture::findRecorder("cam_1");
  ASSERT_TRUE(frozen);
  capturetest::SetCameras({});
  ASSERT_EQ(::kill(frozen->cmd->pid(), SIGSTOP), 0);

  testing::internal::CaptureStderr();
  capture::StartWatchdog();
  std::this_thread::sleep_for(kPastTheStallLimit);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[health] RTSP stream stalled"), std::string::npos) << logged;
  EXPECT_EQ(capture::findRecorder("cam_1"), frozen);
  EXPECT_EQ(processStarts_->load(), 1);
  EXPECT_TRUE(events_->failures().empty());
}

TEST_F(WatchedCapture, TheLightFormIsNotWatchedForPictures) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  auto recorder = capture::findRecorder("cam_1");
  ASSERT_TRUE(recorder);
  // Frozen, it sends nothing and cannot end: only a watch for pictures
  // could restart it.
  ASSERT_EQ(::kill(recorder->cmd->pid(), SIGSTOP), 0);

  testing::internal::CaptureStderr();
  capture::StartWatchdog();
  std::this_thread::sleep_for(kPastTheStallLimit);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("[health] RTSP stream stalled"), std::string::npos) << logged;
  EXPECT_EQ(capture::findRecorder("cam_1"), recorder);
  EXPECT_EQ(processStarts_->load(), 1);
}

// A restart that fails, on each of the three paths that restart a capture:
// the camera's address recovery is asked first; a camera it finds records
// again at its new address and nothing is reported, one it cannot find is
// reported with the path's reason after it was asked.
enum class RestartPath { RetryLoop, ModeChange, Watchdog };

struct FailedRestartCase {
  std::string name;
  RestartPath path;
  std::string reason;
  bool found;  // the recovery finds the camera at another address
};

void PrintTo(const FailedRestartCase& c, std::ostream* os) { *os << c.name; }

class FailedRestart : public Capture, public testing::WithParamInterface<FailedRestartCase> {
 protected:
  void adjust(capture::RecorderTimings& timings) override {
    if (GetParam().path == RestartPath::ModeChange) timings.modeMinute = 1500ms;
    timings.rtspStallAfter = 3s;  // a heavy start on a busy machine needs ~2 s to its first picture
    timings.watchdogInterval = 300ms;
  }

  // Starts the capture and makes its next restart fail on the case's path.
  void failARestart(const models::Camera& cam) {
    auto frames = std::make_shared<std::atomic<int>>(0);
    capture::QRFrameHook = [frames](const capture::RecorderPtr&, const capture::RawFrame&) { ++*frames; };
    // "record" ends after one (short) minute: the mode change restarts the capture.
    const int recordMinutes = GetParam().path == RestartPath::ModeChange ? 1 : 5;
    ASSERT_TRUE(start(cam, modes({{"qr", 6}, {"record", recordMinutes}})));
    failNextStarts(1);
    firstPid_ = pidOf("cam_1");
    if (GetParam().path == RestartPath::ModeChange) return;
    ASSERT_TRUE(Eventually([&] { return *frames > 0; }, 15s));
    if (GetParam().path == RestartPath::RetryLoop) {
      ASSERT_EQ(::kill(firstPid_, SIGKILL), 0);
      return;
    }
    ASSERT_EQ(::kill(firstPid_, SIGSTOP), 0);  // pictures stop: the watchdog restarts it
    capture::StartWatchdog();
  }

  void TearDown() override {
    if (GetParam().path == RestartPath::Watchdog && firstPid_ > 0) ::kill(firstPid_, SIGKILL);
    Capture::TearDown();
  }

  int firstPid_ = -1;
};

TEST_P(FailedRestart, AskTheAddressRecoveryFirstAndReportOnlyACameraStillLost) {
  const FailedRestartCase& c = GetParam();
  fakes::RtspSource moved;
  ASSERT_TRUE(moved.ok()) << moved.error();
  models::Camera cam = addCamera("cam_1", source_->url());
  cam.serialNumber = "SN-7";
  capturetest::SetCameras({cam});
  auto recoveries = std::make_shared<std::atomic<int>>(0);
  auto failuresBeforeRecovery = std::make_shared<std::atomic<int>>(-1);
  recoverAddressWith([=, events = events_, newAddress = moved.url()](const models::Camera& asked) {
    if (asked.serialNumber != "SN-7") return false;
    failuresBeforeRecovery->store(static_cast<int>(events->failures().size()));
    ++*recoveries;
    if (c.found) capturetest::SetCameraMainstream("cam_1", newAddress);
    return c.found;
  });

  failARestart(cam);
  if (HasFatalFailure()) return;

  if (c.found) {
    ASSERT_TRUE(Eventually(
        [&] {
          auto recorder = capture::findRecorder("cam_1");
          return recorder && recorder->camera.mainstream == moved.url() && recorder->cmd && !recorder->cmd->exited();
        },
        20s))
        << "the camera does not record at its new address";
    EXPECT_EQ(recoveries->load(), 1);
    EXPECT_TRUE(events_->failures().empty());
  } else {
    ASSERT_TRUE(events_->WaitUntil([&] { return !events_->failures().empty(); }, 20s)) << "no failure";
    EXPECT_EQ(events_->failures().front().reason, c.reason);
    EXPECT_EQ(recoveries->load(), 1);
    EXPECT_EQ(failuresBeforeRecovery->load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedRestart,
    testing::Values(FailedRestartCase{"RetryLoopFound", RestartPath::RetryLoop, "retry_start_failed", true},
                    FailedRestartCase{"RetryLoopLost", RestartPath::RetryLoop, "retry_start_failed", false},
                    FailedRestartCase{"ModeChangeFound", RestartPath::ModeChange, "mode_change_failed", true},
                    FailedRestartCase{"ModeChangeLost", RestartPath::ModeChange, "mode_change_failed", false},
                    FailedRestartCase{"WatchdogFound", RestartPath::Watchdog, "reboot_failed", true},
                    FailedRestartCase{"WatchdogLost", RestartPath::Watchdog, "reboot_failed", false}),
    [](const testing::TestParamInfo<FailedRestartCase>& info) { return info.param.name; });

TEST_F(Capture, StopsLeaveNoProcessBehind) {
  std::vector<models::Camera> cams;
  for (const char* id : {"cam_1", "cam_2", "cam_3"}) cams.push_back(addCamera(id, source_->url()));
  for (const auto& cam : cams) ASSERT_TRUE(start(cam, modes({{"record", 5}})));
  const int first = pidOf("cam_1");
  ASSERT_TRUE(Eventually([] { return !capturetest::Segments("cam_1").empty(); }, 10s));

  ASSERT_TRUE(capture::stopLegacyCameraInternal("cam_1"));
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  EXPECT_TRUE(Eventually([&] { return !capturetest::Running(first); }, 3s));
  auto again = capture::stopLegacyCameraInternal("cam_1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no active recording found for this camera");
  ASSERT_TRUE(streamingServer_.WaitForRequests(2, 5s));
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : streamingServer_.requests()) {
          if (r.method == "DELETE" && r.name == "cam_1_mainstream") return true;
        }
        return false;
      },
      3s));

  EXPECT_EQ(capturetest::RunningChildren(kFFmpeg).size(), 2u);
  const auto before = std::chrono::steady_clock::now();
  capture::StopAllRecorders();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(capturetest::RunningChildren(kFFmpeg).empty());
  EXPECT_TRUE(capture::listRecorders().empty());
  EXPECT_TRUE(events_->failures().empty());
  // The pid file forgets each capture once its end was seen (it keeps naming
  // the run's session).
  EXPECT_TRUE(Eventually(
      [] {
        std::ifstream in(capture::CapturePidFilePath());
        for (std::string line; std::getline(in, line);) {
          if (!line.starts_with("session ")) return false;
        }
        return true;
      },
      3s));
}

TEST_F(Capture, TwoStartsAtOnceLeaveOneProcessWithBothModes) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  base::Status first, second;
  std::thread a([&] { first = start(cam, modes({{"record", 5}})); });
  std::thread b([&] { second = start(cam, modes({{"qr", 5}})); });
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([] { return capturetest::RunningChildren(kFFmpeg).size() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(capturetest::RunningChildren(kFFmpeg).size(), 1u);
  auto recorder = capture::findRecorder("cam_1");
  ASSERT_TRUE(recorder);
  std::lock_guard lock(recorder->mu);
  EXPECT_TRUE(recorder->modeExpirations.contains("record"));
  EXPECT_TRUE(recorder->modeExpirations.contains("qr"));
  EXPECT_TRUE(recorder->isHeavy);
}

TEST_F(Capture, FailedStartsLeaveNoModeTimerBehind) {
  capture::RecorderTimings timings = capture::GetRecorderTimings();
  timings.modeMinute = 200ms;
  capture::SetRecorderTimings(timings);
  models::Camera cam = addCamera("cam_1", source_->url());

  auto viewOnly = start(cam, modes({{"view", 1}}));
  ASSERT_FALSE(viewOnly);
  EXPECT_EQ(viewOnly.error().message(), "nothing to do for this RTSP camera");

  models::Camera noAddress = cam;
  noAddress.mainstream.clear();
  auto empty = start(noAddress, modes({{"record", 1}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "mainstream URL is empty");

  capture::RecorderDeps deps = *capture::GetRecorderDeps();
  deps.probeFormat = [](const models::Camera&) -> base::Result<capture::StreamFormat> { return base::Fail("offline"); };
  capture::SetRecorderDeps(deps);
  auto unknownSize = capture::startLegacyCameraInternal(cam, modes({{"record", 1}}), false, "", 0, 0, "", "");
  ASSERT_FALSE(unknownSize);
  EXPECT_EQ(unknownSize.error().message(),
            "invalid camera resolution detected: 0x0. Please check if the camera is online or manually select a "
            "capability");

  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(events_->timeouts().empty());
  EXPECT_EQ(capture::findRecorder("cam_1"), nullptr);
  EXPECT_EQ(processStarts_->load(), 0);
}

// The frame reader alone, on a process that writes one and a half frames
// of a 40 x 30 picture (1800 bytes each) and ends.
TEST(FrameReader, WholeFramesRefreshTheDataTimeAndACutFrameEndsTheReader) {
  auto recorder = std::make_shared<capture::ContinuousRecorder>();
  recorder->cameraID = "cam_7";
  recorder->cameraName = "Desk 7";
  recorder->width = 40;
  recorder->height = 30;
  auto frames = std::make_shared<std::atomic<int>>(0);
  capture::QRFrameHook = [frames](const capture::RecorderPtr&, const capture::RawFrame& frame) {
    if (frame.width == 40 && frame.height == 30 && frame.data.size() == 1800u) ++*frames;
  };
  platform::ProcessOptions options;
  options.argv = {"head", "-c", "2700", "/dev/zero"};
  options.stdoutMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  ASSERT_TRUE(started);
  std::shared_ptr<platform::Process> process(std::move(*started));

  testing::internal::CaptureStderr();
  capture::StartFrameReader(recorder, process);
  process->Wait();
  EXPECT_TRUE(Eventually([&] { return *frames == 1; }, 3s));
  std::this_thread::sleep_for(200ms);
  const std::string logged = testing::internal::GetCapturedStderr();
  capture::QRFrameHook = nullptr;
  EXPECT_EQ(frames->load(), 1);
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_GT(recorder->lastDataTime.time_since_epoch().count(), 0);
  }
  EXPECT_NE(logged.find(R"([QR-PIPE] Error reading pipe (EOF or incomplete frame) error="unexpected EOF" cam="Desk 7")"),
            std::string::npos)
      << logged;
}

TEST_F(Capture, FailureStatusReachesClientsWithPasswordsMasked) {
  capture::broadcastLocationStatus("loc_1", false, "ffmpeg_exit",
                                  "/usr/bin/ffmpeg -i rtsp://admin:s3cr@t@10.0.0.2:554/main -f segment x",
                                  "[tcp] rtsp://admin:s3cr@t@10.0.0.2:554/main: Connection refused");
  ASSERT_TRUE(events_->WaitUntil([&] { return !events_->messages("location/status").empty(); }, 2s));
  const api::Json value = events_->messages("location/status").front().value;
  EXPECT_EQ(value.dump(),
            R"({"locationId":"loc_1","isActive":false,"reason":"ffmpeg_exit",)"
            R"("ffmpegCmd":"/usr/bin/ffmpeg -i rtsp://admin:***@10.0.0.2:554/main -f segment x",)"
            R"("ffmpegErr":"[tcp] rtsp://admin:***@10.0.0.2:554/main: Connection refused"})");
}

}  // namespace
