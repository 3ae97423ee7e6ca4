#include "fakes/stand_ins.h"

namespace fakes {

std::filesystem::path InstallStandIn(const std::string& name, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path target = folder / name;
  fs::copy_file(fs::path(KIVANDOR_FAKES_DIR) / "bin" / name, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return target;
}

}  // namespace fakes
