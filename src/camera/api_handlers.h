#pragma once

namespace camera {

// Puts the camera module's routes and static file trees on the process-wide
// router. Called once by Init, after the store is loaded and before the
// loopback server starts.
void registerHandlers();

}  // namespace camera
