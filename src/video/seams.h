#pragma once

// What the manual recording routes reach beyond the store, as one
// replaceable set: tests stand in for the captures of cameras and the order
// look-up, and shorten the registration's deadline. An empty order look-up
// is skipped.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capture/recorder.h"
#include "models/camera.h"
#include "models/location.h"

namespace video {

struct RecordingSeams {
  // Whether the camera captures and whether that capture is healthy
  // (isCameraRuntimeActiveHealthy).
  std::function<std::pair<bool, bool>(const std::string& cameraID)> captureState;
  // startCameraInternal (no stream facts known, no audio) and
  // stopCameraInternal.
  std::function<base::Status(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                             bool isManual)>
      startCamera;
  std::function<base::Status(const std::string& cameraID)> stopCamera;
  // The cloud lookup of a recorded order code after a manual recording start
  // (processOrderLifecycle), run in a task of its own with a copy of the
  // station.
  std::function<void(const models::Location& station, const std::string& code, bool autoMarkOrderPacked)> lookUpOrder;
  // How long the proof-video registration of a manual recording may take.
  std::chrono::milliseconds registrationDeadline{2000};
};

RecordingSeams DefaultRecordingSeams();
void SetRecordingSeams(RecordingSeams seams);
RecordingSeams currentRecordingSeams();

}  // namespace video
