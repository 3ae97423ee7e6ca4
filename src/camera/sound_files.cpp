#include "camera/sound_files.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "platform/paths.h"

namespace camera {

namespace fs = std::filesystem;

bool isSoundExist(const std::string& id) {
  if (id.empty()) return true;
  if (!platform::IsPlainFileName(id)) return false;
  const std::string file = id + ".wav";
  std::error_code ec;
  for (const fs::path& folder : {fs::path(app::CustomAssetsDir()), fs::path("assets") / "sounds" / "audios" / "system"}) {
    if (fs::is_regular_file(folder / file, ec)) return true;
  }
  return false;
}

}  // namespace camera
