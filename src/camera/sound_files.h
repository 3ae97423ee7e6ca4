#pragma once

// The sound files: the system sounds installed with the program
// ("assets/sounds/audios/system" in the working folder, never written), the
// custom sounds that replace them (CustomAssetsDir), and the labels the
// interface shows for them ("assets/sounds/labels/<language>.json"). A sound
// is the WAVE file named after its identifier with ".wav" appended.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "api/fields.h"

namespace camera {

std::filesystem::path systemSoundsFolder();
std::filesystem::path customSoundsFolder();

// An identifier that can only name a file of the sound folders: not empty,
// not "." or "..", without '/', '\\', ':' or a NUL byte, and short enough for
// its ".wav" file's name to be one (255 bytes at most).
bool isPlainSoundID(const std::string& id);
// The most of a sound identifier a refusal quotes.
inline constexpr size_t kMaxQuotedSoundID = 80;

// Whether a station may name the sound: the empty identifier (no sound), or
// a plain identifier whose ".wav" file is among the custom sounds or the
// system sounds.
bool isSoundExist(const std::string& id);

// What the interface shows for one sound.
struct SoundLabel {
  std::string label;
  std::string content;
  std::string type;
  int64_t maxDuration = 0;  // seconds: the longest custom recording taken for it

  static constexpr auto jsonFields() {
    return std::tuple{api::field("label", &SoundLabel::label), api::field("content", &SoundLabel::content),
                      api::field("type", &SoundLabel::type), api::field("maxDuration", &SoundLabel::maxDuration)};
  }
};

// The labels of one language by sound identifier; none when the language is
// not a plain name (a slash, a backslash or ".." in it) or its file is
// missing or unreadable.
std::map<std::string, SoundLabel> soundLabels(const std::string& language);

}  // namespace camera
