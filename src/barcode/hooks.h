#pragma once

// What the scanner reading reaches above it. Written once during start-up,
// before the service accepts requests, then only read; an empty hook is
// skipped.

#include <functional>
#include <string>

namespace barcode {

// The scan routing (the orchestrator's HandleScannedCode, installed by its
// Init): the port name, the scanner's device key and the code. Called from
// the port's reader with no lock held, so a slow hook delays only that port.
inline std::function<void(const std::string& portName, const std::string& deviceKey, const std::string& code)> ScanHook;

}  // namespace barcode
