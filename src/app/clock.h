#pragma once

// The clock of the rules that tests move by hand: the session's expiries and
// renewals and the pairing rate limit (auth), code sightings and the picture
// throttle (qr), the webcam worker's code debounce (webcam), the folder
// dialog's rules (media), auto-print's intervals
// and the month of orders it asks for (printer). Other code reads the system
// clocks directly.

#include <chrono>
#include <functional>

#include "base/time.h"

namespace app {

struct Clock {
  std::function<base::Time()> now;                                  // empty: the system clock
  std::function<std::chrono::steady_clock::time_point()> steadyNow;  // empty: the steady clock
};

base::Time Now();
std::chrono::steady_clock::time_point SteadyNow();

// Replaces the clock whole; Clock{} restores the real one. For tests.
void SetClock(Clock clock);

}  // namespace app
