#pragma once

// The scanners of packing stations after they went away (unplugged, read
// error): the stations holding one are told, and its port is reopened for
// as long as one of them stays active.

#include <string>
#include <vector>

namespace orchestrator {

// barcode's ReopenWantedHook: a station's requester ("loc:<id>") wants its
// port reopened while the station is active; other requesters never do.
bool stationKeepsScanner(const std::string& requester);

// barcode's ScannerConnectionHook. For each active station among the
// requesters: when the scanner went away, a warning in the log,
// "location/status" (still active, reason "scanner_disconnected"),
// "orchestrator/error" with why, and the error sound on the station's audio
// device; when it came back, "location/status" with the reason
// "scanner_reconnected".
void handleScannerConnection(const std::string& portName, const std::vector<std::string>& requesters, bool connected,
                             const std::string& error);

}  // namespace orchestrator
