#pragma once

// Media tools and local video services: the tools and their installer, the
// storage folder and its routes, sounds and music, the compression queue,
// the recording-file routes, the stream check, proof-video playback (local,
// from the cloud with a background copy, and picture-in-picture) and the
// video combine job.

namespace media {

// Takes the stored storage folder, removes a leftover update archive,
// installs the hooks it owns (the uploader's storage folder, the update's
// wait for a running combine), registers the module's routes and starts
// the compression worker (once).
void Init();
// Ends music that is still playing, a picture-in-picture playback and a
// combine job.
void Stop();

}  // namespace media
