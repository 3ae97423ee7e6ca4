#pragma once

// The fixture of the tests that run real FFmpeg captures against a live RTSP
// source: short timings, collected hooks and broadcasts, the stand-in
// streaming server, and seams that make a start slow or fail.

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "capture/hooks.h"
#include "capture/recorder.h"
#include "capture/watchdog.h"
#include "fakes/rtsp_source.h"
#include "fakes/streaming_server.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace capturetest {

using namespace std::chrono_literals;

inline const std::string kFFmpeg = platform::LookPath("ffmpeg");

inline std::vector<capture::CameraStartMode> modes(std::initializer_list<capture::CameraStartMode> list) {
  return list;
}

// The failure, timeout and address-recovery hooks, set once for the whole
// program as the service sets them once at start-up (a task of an earlier
// test may still call them): they forward to the running test, and between
// tests to nothing.
class HookRelay {
 public:
  using AddressRecovery = std::function<bool(const models::Camera&)>;

  static void Attach(std::shared_ptr<Events> events) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      capture::CameraFailureHook = [](const std::string& id, const std::string& reason, const std::string& cmd,
                                      const std::string& err) {
        if (auto events = state().events()) events->addFailure({id, reason, cmd, err});
      };
      capture::CameraTimeoutHook = [](const std::string& id) {
        if (auto events = state().events()) events->addTimeout(id);
      };
      capture::AddressRecoveryHook = [](const models::Camera& camera) {
        auto recover = state().addressRecovery();
        return recover && recover(camera);
      };
    });
    state().set(std::move(events), nullptr);
  }
  static void Detach() { state().set(nullptr, nullptr); }
  static void SetAddressRecovery(AddressRecovery recover) { state().setAddressRecovery(std::move(recover)); }

 private:
  class State {
   public:
    std::shared_ptr<Events> events() {
      std::lock_guard lock(mu_);
      return events_;
    }
    AddressRecovery addressRecovery() {
      std::lock_guard lock(mu_);
      return recover_;
    }
    void set(std::shared_ptr<Events> events, AddressRecovery recover) {
      std::lock_guard lock(mu_);
      events_ = std::move(events);
      recover_ = std::move(recover);
    }
    void setAddressRecovery(AddressRecovery recover) {
      std::lock_guard lock(mu_);
      recover_ = std::move(recover);
    }

   private:
    std::mutex mu_;
    std::shared_ptr<Events> events_;
    AddressRecovery recover_;
  };
  static State& state() {
    static State& s = *new State();
    return s;
  }
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kFFmpeg.empty());
    capture::AllowRecorderStarts();  // the last test ended with a shutdown
    source_ = std::make_unique<fakes::RtspSource>(sourceOptions());
    ASSERT_TRUE(source_->ok()) << source_->error();

    capture::RecorderTimings timings;
    timings.retryWait = 200ms;
    timings.killAfterStop = 1s;
    timings.replacedProcessWait = 2s;
    timings.afterReplacePause = 100ms;
    timings.shutdownWait = 2s;
    timings.streamRequestTimeout = 1s;
    timings.errorTailWait = 500ms;
    adjust(timings);
    capture::SetRecorderTimings(timings);

    capture::RecorderDeps deps = capture::DefaultRecorderDeps();
    // Tasks of a test may outlive it by a moment: what they report to is shared.
    deps.ensureCapabilities = [slow = slowStarts_] {
      const auto pause = std::chrono::milliseconds(slow->load());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    };
    deps.hwAccel = [] { return std::string(); };
    deps.h264Encoder = [] { return std::string("libx264"); };
    deps.ffmpegPath = [starts = processStarts_, failing = failingStarts_] {
      ++*starts;
      if (failing->load() > 0) {
        --*failing;
        return std::string("/nonexistent/ffmpeg");
      }
      return kFFmpeg;
    };
    deps.broadcast = [events = events_](const std::string& type, const api::Json& value) {
      events->addMessage(type, value);
    };
    deps.streamingServerURL = streamingServer_.url();
    capture::SetRecorderDeps(deps);

    HookRelay::Attach(events_);
  }

  void TearDown() override {
    capture::StopWatchdog();
    capture::StopAllRecorders();
    std::this_thread::sleep_for(300ms);  // the ended processes' watchers finish
    HookRelay::Detach();
    capture::QRFrameHook = nullptr;
    SetCameras({});
  }

  virtual void adjust(capture::RecorderTimings&) {}
  virtual fakes::RtspSource::Options sourceOptions() { return {}; }

  models::Camera addCamera(const std::string& id, const std::string& url) {
    models::Camera cam = RTSPCamera(id, url);
    std::vector<models::Camera> cameras;
    store::Read([&](const store::Config& config) {
      cameras = config.Cameras;
    });
    cameras.push_back(cam);
    SetCameras(cameras);
    return cam;
  }

  base::Status start(const models::Camera& cam, std::vector<capture::CameraStartMode> wanted,
                     const std::string& audioID = "", const std::string& audioType = "") {
    return capture::startLegacyCameraInternal(cam, wanted, false, "h264", 640, 360, audioID, audioType);
  }

  static int pidOf(const std::string& id) {
    auto recorder = capture::findRecorder(id);
    return recorder && recorder->cmd ? recorder->cmd->pid() : -1;
  }

  // Waits until the capture writes: a segment file that grows.
  static bool segmentsGrow(const std::string& id) {
    uintmax_t seen = 0;
    return Eventually(
        [&] {
          auto files = Segments(id);
          if (files.empty()) return false;
          const uintmax_t size = files.back().size;
          const bool grew = seen != 0 && size > seen;
          seen = std::max(seen, size);
          return grew;
        },
        15s, 700ms);
  }

  // The camera's address recovery: true when it moved the camera.
  void recoverAddressWith(HookRelay::AddressRecovery recover) { HookRelay::SetAddressRecovery(std::move(recover)); }

  // Every start from now on first waits this long, holding the camera's
  // start lock (as a slow encoder set-up would).
  void slowDownStarts(std::chrono::milliseconds pause) { *slowStarts_ = static_cast<int>(pause.count()); }
  // The next count starts cannot run FFmpeg (its program file is missing).
  void failNextStarts(int count) { *failingStarts_ = count; }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv roaming_{"APPDATA", (dir_.path() / "roaming").string()};
  testsupport::ScopedEnv data_{"KIVANDOR_DATA_DIR", (dir_.path() / "data").string()};
  std::unique_ptr<fakes::RtspSource> source_;
  fakes::FakeStreamingServer streamingServer_{0};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<std::atomic<int>> processStarts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> slowStarts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failingStarts_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace capturetest
