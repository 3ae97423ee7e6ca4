#pragma once

// Proof-video playback and video services built on the storage folder: the
// local playback with picture-in-picture, the cloud relay with its
// background copy, the video combine and the stream check.

namespace playback {

// Registers the module's routes. /api/video/playback (PlaybackHandler) is a
// row of camera's route table.
void Init();
// Ends a picture-in-picture playback and a combine job.
void Stop();

}  // namespace playback
