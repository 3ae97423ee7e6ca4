/*
 * Holds the module's logger and its replaceable seams, and wires the module into its neighbours at
 * start-up. The seams live in a Guarded value that starts as DefaultSeams. SetSeams replaces the
 * whole set at once, and currentSeams returns a Seams by value, so a caller works with one
 * complete set. Init registers the routes and assigns the other modules' hooks, and it must run
 * before those modules call them.
 */
#include "orchestrator/orchestrator.h"

#include "api/route_table.h"
#include "barcode/hooks.h"
#include "base/guarded.h"
#include "capture/hooks.h"
#include "capture/recorder.h"
#include "orchestrator/item_check_routes.h"
#include "orchestrator/module_log.h"
#include "orchestrator/order_lookup.h"
#include "orchestrator/seams.h"
#include "orchestrator/station_cameras.h"
#include "orchestrator/station_scanners.h"
#include "qr/hooks.h"
#include "webcam/devices.h"
#include "webcam/engine.h"
#include "webcam/hooks.h"
#include "webcam/runtime.h"

namespace orchestrator {

namespace {

// Starts with the real webcam, capture and microphone functions until SetSeams replaces them.
base::Guarded<Seams> seams{DefaultSeams()};

}  // namespace

const app::Logger& log() {
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe.
  static const app::Logger logger = app::GetLogger("orchestrator");
  return logger;
}

Seams DefaultSeams() {
  Seams defaults;
  defaults.startCamera = webcam::startCameraInternal;
  defaults.stopCamera = webcam::stopCameraInternal;
  defaults.isCameraManual = webcam::isCameraRuntimeManual;
  defaults.awaitsFirstData = capture::AwaitsFirstData;
  // Each microphone adds two entries, its value and then its name, so two microphones give four
  // strings.
  defaults.listMicrophones = [] {
    std::vector<std::string> known;
    for (const models::WebcamInfo& microphone : webcam::ListMicrophones().audio) {
      known.push_back(microphone.value);
      known.push_back(microphone.name);
    }
    return known;
  };
  return defaults;
}

void SetSeams(Seams replacement) { seams.Set(std::move(replacement)); }

Seams currentSeams() { return seams.Get(); }

void Init() {
  api::HandleRoutes({
      {"/api/location/item-check/reset", api::anyMethod(), resetItemCheckingHandler},
      {"/api/location/item-check/skip", api::anyMethod(), skipItemCheckingHandler},
      {"/api/location/item-check/manual-update", api::anyMethod(), manualUpdateItemQtyHandler},
  });
  barcode::ScanHook = HandleScannedCode;
  barcode::ReopenWantedHook = stationKeepsScanner;
  barcode::ScannerConnectionHook = handleScannerConnection;
  // Codes read from camera pictures, by qr and by webcam, go through the same function as serial
  // scans do after routing.
  qr::OrchestrateLocationEventHook = OrchestrateLocationEvent;
  webcam::OrchestrateLocationEventHook = OrchestrateLocationEvent;

  capture::CameraFailureHook = handleCameraFailure;
  capture::CameraTimeoutHook = handleCameraTimeout;
}

}  // namespace orchestrator
