/*
 * Finds sound files and their labels on disk. isSoundExist screens the identifier with
 * isPlainSoundID, then looks for "<id>.wav" in the custom folder before the system folder.
 * soundLabels reads one language's JSON table and returns an empty map on any doubt.
 */
#include "camera/sound_files.h"

#include <climits>
#include <cstring>
#include <system_error>

#include "api/json.h"
#include "app/app.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace camera {

namespace fs = std::filesystem;

namespace {

// A labels file is a small table written by the installer; a larger one is
// not read.
constexpr size_t kMaxLabelsBytes = 1024 * 1024;
constexpr const char* kSoundExtension = ".wav";

}  // namespace

fs::path systemSoundsFolder() { return fs::path("assets") / "sounds" / "audios" / "system"; }

fs::path customSoundsFolder() { return app::CustomAssetsDir(); }

bool isPlainSoundID(const std::string& id) {
  // NAME_MAX bounds the whole file name, ".wav" included: with NAME_MAX 255, an identifier of 251
  // bytes passes and one of 252 fails.
  return platform::IsPlainFileName(id) && id.find('\0') == std::string::npos &&
         id.size() + std::strlen(kSoundExtension) <= NAME_MAX;
}

bool isSoundExist(const std::string& id) {
  // The empty identifier means no sound, so it is accepted without touching the disk.
  if (id.empty()) return true;
  if (!isPlainSoundID(id)) return false;
  const std::string file = id + kSoundExtension;
  std::error_code ec;
  for (const fs::path& folder : {customSoundsFolder(), systemSoundsFolder()}) {
    // Errors go to ec, so an unreadable folder counts as not holding the file.
    if (fs::is_regular_file(folder / file, ec)) return true;
  }
  return false;
}

std::map<std::string, SoundLabel> soundLabels(const std::string& language) {
  std::map<std::string, SoundLabel> labels;
  if (language.empty() || language.find_first_of("/\\") != std::string::npos ||
      language.find("..") != std::string::npos || language.find('\0') != std::string::npos) {
    return labels;
  }
  const fs::path file = fs::path("assets") / "sounds" / "labels" / (language + ".json");
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The size is checked before reading, so a missing file (ec set) or one over 1 MiB is never
  // loaded.
  if (ec || size > kMaxLabelsBytes) return labels;
  const std::optional<std::string> text = platform::ReadSmallFile(file.string());
  // A decode failure returns an empty map, never a partly filled one.
  if (!text || !api::DecodeLenient(*text, labels)) return {};
  return labels;
}

}  // namespace camera
