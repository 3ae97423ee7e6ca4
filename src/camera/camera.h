#pragma once

namespace camera {

// Module start-up: loads the configuration store and wires capture and the
// hooks of earlier modules. Called once by the start routine.
void Init();
// Module shutdown: called once by the exit routine.
void Stop();

}  // namespace camera
