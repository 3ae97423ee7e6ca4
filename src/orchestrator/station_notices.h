#pragma once

// What the scan routing tells the station and the clients.

#include <string>

#include "api/fields.h"

namespace orchestrator {

// Sends the message to every hub client from a task of its own, so a slow
// client never holds up a scan.
void broadcastInTask(std::string type, api::Json value);

// Plays a sound on the station's audio device ("" is the default output) at
// the player's default volume; a sound that cannot be played is dropped.
void playSound(const std::string& soundID, const std::string& device);

}  // namespace orchestrator
