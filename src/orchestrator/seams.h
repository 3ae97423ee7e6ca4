#pragma once

// What the orchestrator asks of capture and how long it waits, as one
// replaceable set: tests shorten the waits and stand in for the cameras.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/recorder.h"
#include "models/camera.h"

namespace orchestrator {

struct Seams {
  // The unit of the orphan check's wait (the delay plus 5 seconds).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // How long the cloud registration of an order's proof videos may take.
  std::chrono::nanoseconds registrationDeadline = std::chrono::seconds(5);
  // How long an order waits for the station's cameras while an activation
  // brings them up.
  std::chrono::nanoseconds bringUpDeadline = std::chrono::seconds(30);
  // How long the order lookup and the mark as packed may each take.
  std::chrono::nanoseconds orderCallDeadline = std::chrono::seconds(10);
  // startCameraInternal, stopCameraInternal and isCameraRuntimeManual.
  std::function<base::Status(const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                             bool isManual, const std::string& codec, int width, int height,
                             const std::string& audioSourceID, const std::string& audioSourceType)>
      startCamera;
  std::function<base::Status(const std::string& cameraID)> stopCamera;
  // The microphones of the machine, each by its device value and by its name.
  std::function<std::vector<std::string>()> listMicrophones;
  std::function<bool(const std::string& cameraID)> isCameraManual;
  // Whether the camera's capture runs but has written no video yet
  // (capture::AwaitsFirstData).
  std::function<bool(const std::string& cameraID)> awaitsFirstData;
};

Seams DefaultSeams();
void SetSeams(Seams seams);
Seams currentSeams();

}  // namespace orchestrator
