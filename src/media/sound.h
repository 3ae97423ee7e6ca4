#pragma once

// Sounds and music through ffplay, on a named audio output device (the
// empty name is the system's default output).

#include <string>

#include "base/error.h"
#include "net/http.h"

namespace media {

// Plays the named sound: the WAVE file <stem>.wav among the custom sounds,
// else among the built-in system sounds. Returns once the player started.
base::Status PlaySoundByID(const std::string& id, const std::string& device, int volume);
// Plays the sound count times, 1.2 s from start to start, in the background.
void PlaySoundByIDRepeated(const std::string& id, const std::string& device, int volume, int count);
// Plays a file or address. Music keeps one player per device: a new one
// replaces the old.
base::Status PlayAudioSource(const std::string& source, const std::string& device, int volume, bool music);
void StopAllMusic();
void StopMusicOnDevice(const std::string& device);

void playAudioHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace media
