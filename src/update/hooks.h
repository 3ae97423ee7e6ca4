#pragma once

#include <functional>

namespace update {

// Whether a video combine job runs now: the update waits until none does.
// Installed by media's Init (playback::CombineRunning); called from the
// update's request task, one call per busy check, under no lock of ours.
// An empty hook counts as no combine running.
inline std::function<bool()> CombineRunningHook;

}  // namespace update
