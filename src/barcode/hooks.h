#pragma once

// What the scanner reading reaches above it. Written once during start-up,
// before the service accepts requests, then only read; an empty hook is
// skipped.

#include <functional>
#include <string>
#include <vector>

namespace barcode {

// The scan routing (the orchestrator's HandleScannedCode, installed by its
// Init): the port name, the scanner's device key and the code. Called from
// the port's reader with no lock held, so a slow hook delays only that port.
inline std::function<void(const std::string& portName, const std::string& deviceKey, const std::string& code)> ScanHook;

// Whether the requester still wants its port reopened after its scanner went
// away (the orchestrator's stationKeepsScanner: "loc:<id>" of a station that
// is still active). Asked from the port's task before every reopen attempt,
// with no lock held; unset, or false for every requester of the port: the
// port stays closed until its requesters leave and one comes back.
inline std::function<bool(const std::string& requester)> ReopenWantedHook;

// The scanner of the port went away while requesters held it (connected
// false, error: why its reading ended) or came back when the port was
// reopened (connected true, error empty); requesters: those holding the port
// then. Called from the port's task with no lock held, once per change.
inline std::function<void(const std::string& portName, const std::vector<std::string>& requesters, bool connected,
                          const std::string& error)>
    ScannerConnectionHook;

}  // namespace barcode
