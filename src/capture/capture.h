#pragma once

// Continuous capture: the recorders, their watchdog and the hardware
// encoder choice.

namespace capture {

// Applies the stored settings to the encoder choice, installs the hooks by
// which the uploader, the streaming-server supervisor and the tools check
// reach capture, ends the capture processes an earlier run left behind, lets
// recorders start and starts the watchdog and the hardware probe. Called by
// camera's Init right after the store is loaded.
void Init();
// Ends the watchdog, then every recorder.
void Stop();

}  // namespace capture
