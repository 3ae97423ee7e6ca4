/*
 * Keeps one process-wide set of recording seams behind a guard, starting with the real webcam
 * calls and order look-up. SetRecordingSeams replaces the whole set, and currentRecordingSeams
 * returns it by value, so a caller keeps the set it read even if tests swap it later.
 */
#include "video/seams.h"

#include "base/guarded.h"
#include "orchestrator/order_lookup.h"
#include "webcam/engine.h"
#include "webcam/runtime.h"

namespace video {

namespace {

base::Guarded<RecordingSeams> recordingSeams{DefaultRecordingSeams()};

}  // namespace

RecordingSeams DefaultRecordingSeams() {
  RecordingSeams seams;
  seams.captureState = webcam::isCameraRuntimeActiveHealthy;
  seams.startCamera = [](const models::Camera& camera, const std::vector<capture::CameraStartMode>& modes,
                         bool isManual) {
    // The wrapper fixes the remaining startCameraInternal arguments as empty strings and zeros, so
    // the seam takes only camera, modes and the manual flag.
    return webcam::startCameraInternal(camera, modes, isManual, "", 0, 0, "", "");
  };
  seams.stopCamera = webcam::stopCameraInternal;
  seams.lookUpOrder = orchestrator::processOrderLifecycle;
  return seams;
}

void SetRecordingSeams(RecordingSeams seams) { recordingSeams.Set(std::move(seams)); }

RecordingSeams currentRecordingSeams() { return recordingSeams.Get(); }

}  // namespace video
