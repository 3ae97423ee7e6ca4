#pragma once

// Local video services: the storage folder and its routes, sounds and music,
// the compression queue and the recording-file routes.

namespace media {

// Takes the stored storage folder, removes a leftover update archive,
// installs the hook it owns (the uploader's storage folder), registers the
// module's routes and starts the compression worker (once).
void Init();
// Ends music that is still playing.
void Stop();

}  // namespace media
