#pragma once

#include <memory>

#include "base/error.h"

namespace capture {

class ContinuousRecorder;

// The capture watchdog: every 10 seconds it looks at every FFmpeg capture,
// keeps the capture history's hour folders ready, restarts a capture whose
// pictures stopped (a webcam, or an RTSP camera read for codes) or whose RTSP
// process died, and hands a restart that fails on to EscalateFailedRestart
// ("reboot_failed": the address recovery first, then the failure hook).

// Starts the watchdog task (once); StopWatchdog ends it and waits for it.
void StartWatchdog();
void StopWatchdog();

// One pass over every recorder, in the calling task.
void runWatchdogPass();
void checkSingleRecorderHealth(const std::shared_ptr<ContinuousRecorder>& recorder);

// Restarts the camera's capture with its current configuration (a camera no
// longer configured is left alone, without error); a failure is escalated as
// "reboot_failed" and returned.
base::Status restartCamera(const std::shared_ptr<ContinuousRecorder>& recorder, bool isManual);

}  // namespace capture
