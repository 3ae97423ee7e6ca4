#pragma once

// Media tools and local video services: the tools and their installer, the
// storage folder and its routes, sounds and music.

namespace recorder {

// Takes the stored storage folder and registers the module's routes.
void Init();
// Ends music that is still playing.
void Stop();

}  // namespace recorder
