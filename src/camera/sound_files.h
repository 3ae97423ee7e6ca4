#pragma once

#include <string>

namespace camera {

// Whether a station may name the sound: the empty identifier (no sound), or
// a plain file name whose ".wav" file is among the custom sounds or the
// system sounds ("assets/sounds/audios/system" in the working folder).
bool isSoundExist(const std::string& id);

}  // namespace camera
