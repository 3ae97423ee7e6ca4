#pragma once

#include <chrono>

namespace webcam {

// The durations of the webcam worker protocol, its process and the webview
// runtime. The defaults are the product's; tests shorten them.
struct Timings {
  // A worker whose last heartbeat is older than this is not available.
  std::chrono::milliseconds staleAfter{15000};
  std::chrono::milliseconds commandTimeout{10000};
  std::chrono::milliseconds listDevicesTimeout{30000};
  // The wait of a webcam start for the worker to register.
  std::chrono::milliseconds startWait{15000};
  // After the module's start the worker program is started this much later.
  std::chrono::milliseconds startDelay{2000};
  // Pause between an exit of the worker program and its restart.
  std::chrono::milliseconds restartDelay{2000};
  // After the stop request the worker program is killed this much later.
  std::chrono::milliseconds killAfterStop{5000};

  // One "minute" of a capture mode's duration.
  std::chrono::nanoseconds modeMinute = std::chrono::minutes(1);
  // A frame older than this is no sign of a working camera.
  std::chrono::milliseconds frameFreshness{8000};
  // A camera missing from the heartbeats this long is taken for lost.
  std::chrono::milliseconds cameraHeartbeatTimeout{15000};
  // An unhealthy camera is reported as failed after this much time.
  std::chrono::milliseconds failureDelay{8000};

  // The same code read again within this time counts once.
  std::chrono::milliseconds qrDebounce{1000};
};

Timings GetTimings();
void SetTimings(const Timings& timings);

}  // namespace webcam
