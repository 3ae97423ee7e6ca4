#pragma once

namespace webcam {

// The webcam worker's share of the camera module's start: the worker token,
// the routes of the worker page and the hub handlers of the worker protocol
// and of live view. Called by camera's Init before the service serves.
void Init();
// Starts the worker program 2 seconds later unless the engine is "ffmpeg".
void StartWorkerSoon();
// Ends the worker program and fails its pending commands ("camera module is
// stopping"). Called by camera's Stop.
void Stop();

}  // namespace webcam
