#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/fields.h"
#include "base/error.h"
#include "models/camera.h"

namespace capture {

// The durations of the continuous recorder and its watchdog. The defaults are
// the product's; tests shorten them.
struct RecorderTimings {
  // One "minute" of a capture mode's duration.
  std::chrono::nanoseconds modeMinute = std::chrono::minutes(1);
  // Pause between an unexpected exit and the restart.
  std::chrono::milliseconds retryWait{2000};
  // A process that ran longer than this before it died starts a new retry
  // count; one that died sooner counts as a quick retry.
  std::chrono::milliseconds quickExitLimit{60000};
  int maxQuickRetries = 3;
  // After the interrupt request of a stop, the process is killed this much later.
  std::chrono::milliseconds killAfterStop{2000};
  // A restart waits this long for the replaced process to end, then kills it,
  // then pauses before the new one starts (the device or stream is released).
  std::chrono::milliseconds replacedProcessWait{3000};
  std::chrono::milliseconds afterReplacePause{500};
  // Shutdown: how long all processes together get to end before they are killed.
  std::chrono::milliseconds shutdownWait{2000};
  // No picture for this long (and the process at least this old) is a stall.
  std::chrono::milliseconds webcamStallAfter{10000};
  std::chrono::milliseconds rtspStallAfter{20000};
  std::chrono::milliseconds watchdogInterval{10000};
  // Leftover capture processes of an earlier run get this long after the
  // interrupt to close the segment they write, then they are killed.
  std::chrono::milliseconds orphanInterruptGrace{1000};
  // Pause after leftover capture processes of an earlier run were ended.
  std::chrono::milliseconds orphanCleanupPause{1000};
  // The whole of one request to the streaming server.
  std::chrono::milliseconds streamRequestTimeout{5000};
  // How long the exit watcher waits for the last of the error output after
  // the process ended.
  std::chrono::milliseconds errorTailWait{1000};
};

// A stream's video codec ("h264", "h265", ...) and picture size.
struct StreamFormat {
  std::string codec;
  int width = 0;
  int height = 0;
};

// What the recorder reaches outside itself. The defaults are the real
// encoder choice, tool paths, stream probe and hub; tests replace some.
struct RecorderDeps {
  std::function<void()> ensureCapabilities;  // the one-time encoder and decoder setup
  std::function<std::string()> hwAccel;      // the decoder for "-hwaccel", empty for none
  std::function<std::string()> h264Encoder;
  std::function<void(const std::string& decoder)> markHWAccelFailed;
  std::function<std::string()> ffmpegPath;
  // The main stream's codec and size when the caller does not know them.
  std::function<base::Result<StreamFormat>(const models::Camera& camera)> probeFormat;
  // Hands one message to every hub client; called from a task of its own.
  std::function<void(const std::string& type, const api::Json& value)> broadcast;
  // The streaming server's API.
  std::string streamingServerURL = "http://127.0.0.1:1986";
};

RecorderDeps DefaultRecorderDeps();

RecorderTimings GetRecorderTimings();
void SetRecorderTimings(const RecorderTimings& timings);
std::shared_ptr<const RecorderDeps> GetRecorderDeps();
void SetRecorderDeps(RecorderDeps deps);

}  // namespace capture
