#pragma once

// The application's version and its self-update: /api/version,
// /api/app/update (download, check and hand-off to the launcher),
// /api/system/status (the clock report) and /api/app/restart.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace update {

// Registers the module's routes. Called by the start routine after the
// media module's Init (which removes a leftover update archive).
void Init();

// What tests replace: the outside effects that would end the test process
// or touch the machine, and the pauses.
struct Seams {
  // Restarts the computer; run with a deadline and waited for.
  std::vector<std::string> rebootCommand{"shutdown", "-r", "now"};
  // Ends the process without the exit routine (after the hand-off and the
  // reboot request).
  std::function<void(int code)> exitProcess;
  // The busy check's period while the update waits for the system.
  std::chrono::nanoseconds idlePollPeriod = std::chrono::seconds(2);
  // From the success line to the hand-off.
  std::chrono::nanoseconds handOffDelay = std::chrono::seconds(1);
  // From the reboot route's reply to the reboot command.
  std::chrono::nanoseconds rebootDelay = std::chrono::seconds(2);
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds downloadStallTimeout = std::chrono::seconds(60);
};

Seams DefaultSeams();
void SetSeams(Seams seams);
Seams currentSeams();

}  // namespace update
