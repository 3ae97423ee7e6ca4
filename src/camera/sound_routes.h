#pragma once

// The sound routes: the sounds that exist and the operator's own
// replacements for them (sound_routes.cpp, sound_save.cpp), the playback
// devices, announcements and music at the stations' speakers, and a live
// intercom to one speaker (intercom.cpp). Playback itself is the media
// tools' player (media/sound.h). Failures answer code "ERROR".

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "net/http.h"

namespace camera {

// One entry of the sound list.
struct SoundItem {
  std::string id;
  std::string label;  // the labels file's, else the identifier
  std::string content;
  std::string type;
  int64_t maxDuration = 0;
  std::string url;  // where the interface fetches the file
  bool isCustom = false;

  static constexpr auto jsonFields() {
    using R = SoundItem;
    return std::tuple{api::field("id", &R::id),       api::field("label", &R::label),
                      api::field("content", &R::content), api::field("type", &R::type),
                      api::field("maxDuration", &R::maxDuration), api::field("url", &R::url),
                      api::field("isCustom", &R::isCustom)};
  }
};

void listSoundsHandler(net::ResponseWriter& w, net::Request& r);
void saveSoundHandler(net::ResponseWriter& w, net::Request& r);
void deleteCustomSoundHandler(net::ResponseWriter& w, net::Request& r);
void listAudioDevicesHandler(net::ResponseWriter& w, net::Request& r);
void soundNotifyHandler(net::ResponseWriter& w, net::Request& r);
void playMusicUrlHandler(net::ResponseWriter& w, net::Request& r);
void stopMusicHandler(net::ResponseWriter& w, net::Request& r);
void intercomHandler(net::ResponseWriter& w, net::Request& r);

// The audio device of the station with this id (the empty name is the
// default output); none when no station has it. Takes the store lock.
std::optional<std::string> stationAudioDevice(const std::string& stationID);

// The sound list of the identifiers in the two folders (a custom sound
// listed in place of the system sound of its identifier) that contain the
// keyword, lower-cased, and match the expression; either may be empty (no
// condition). By identifier. Fails with the expression's compile error.
base::Result<std::vector<SoundItem>> listSounds(const std::string& language, const std::string& keyword,
                                                const std::string& expression);

}  // namespace camera
