#pragma once

// Dahua cameras: the LAN scan, the configuration routes and the recovery of
// a camera's address after its DHCP lease moved it.

namespace dahua {

// Registers the /api/dahua/ routes, stores the factory camera password as a
// setting when none is stored, installs capture's address recovery, and two
// seconds later runs the recovery once over every stored camera. Called by
// the start routine after camera's start-up (the store is loaded then).
void Init();
// Cancels the start-up recovery when it has not run yet.
void Stop();

}  // namespace dahua
