#pragma once

// Scan routing: what a code read at a packing station means (a command or an
// order) and what it sets off, for codes from serial scanners (the scan hook)
// and from camera pictures. The station camera bring-up is in
// station_cameras.h, the proof-video registration in proof_videos.h, the
// staff checks in staff.h, the order lookup in order_lookup.h and item
// checking in item_checking.h.

#include <string>

#include "base/error.h"

namespace orchestrator {

// Registers the item-check routes (item_check_routes.h) and installs the
// scan routing and the station bring-up and stop where the
// modules below reach them: barcode's ScanHook and its scanner hooks
// (station_scanners.h), the code handlers of camera
// pictures (qr, webcam), capture's camera failure and timeout hooks and the
// configuration store's station hooks, and the order lookup for the manual
// recording start (hooks.h). Called once by the camera module's
// start-up, before any capture starts and before the service serves.
void Init();

// Acts on a code read at a station: a command code changes the station, an
// order code registers the proof videos and starts one recording event per
// camera of the station. May take up to the registration deadline (5 s) plus
// the event starts and the camera renewal.
base::Status OrchestrateLocationEvent(const std::string& locationID, const std::string& code);

// The body of barcode's ScanHook: the code goes to every active station
// whose scanner is this one (by device key, else by port name); item
// checking sees it first, otherwise OrchestrateLocationEvent runs for the
// station in its task, which takes the station's codes one at a time in the
// order they were read (other stations are not held up).
void HandleScannedCode(const std::string& portName, const std::string& deviceKey, const std::string& code);

}  // namespace orchestrator
