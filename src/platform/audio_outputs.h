#pragma once

// The sound outputs of the machine, by the names a player is given to pick
// one (see media::PlayAudioSource).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The playback devices: the sinks of the sound server ("pactl list short
// sinks"), else, when that lists none or fails, the ALSA playback devices
// ("aplay -L"). Each program gets the timeout; the list is empty when both
// fail.
std::vector<std::string> ListPlaybackDevices(std::chrono::milliseconds timeout);

// The sink names of "pactl list short sinks" (the second tab-separated field
// of each line).
std::vector<std::string> ParsePulseSinksShort(std::string_view text);
// The device names of "aplay -L": the lines that are not indented (the
// indented ones describe the device above them), without the "null" device
// that discards what it is given.
std::vector<std::string> ParseAlsaPlaybackList(std::string_view text);

}  // namespace platform
