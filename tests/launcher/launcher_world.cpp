#include "launcher_world.h"

#include "base/digest.h"

namespace launchertest {

namespace fs = std::filesystem;

LauncherWorld::LauncherWorld(uint16_t httpsPort) : ca_(testsupport::MakeTestCA(dir_ / "ca")) {
  fs::create_directories(temp());
  releases_ = std::make_unique<fakes::ReleaseServer>(ca_, httpsPort);
}

std::string LauncherWorld::mainProgramScript() const {
  return "#!/bin/sh\n"
         "{ pwd; echo \"archive variable: ${KIVANDOR_UPDATE_ARCHIVE-unset}\"; } > '" +
         startedMarker().string() +
         ".part'\n"
         "mv '" +
         startedMarker().string() + ".part' '" + startedMarker().string() + "'\n";
}

void LauncherWorld::publish(const fs::path& path, const std::vector<testsupport::ArchiveEntry>& entries,
                            const std::string& version, const std::string& digest) {
  testsupport::WriteArchiveEntries(path, "zip", entries);
  const std::string sha256 = digest.empty() ? *base::FileSHA256Hex(path.string()) : digest;
  releases_->SetManifest(
      fakes::ReleaseManifest(version, "linux", releases_->httpsURL("/releases/Kivandor.zip"), sha256));
}

std::unique_ptr<platform::Process> LauncherWorld::runSleeper(const fs::path& as) {
  fs::create_directories(as.parent_path());
  fs::copy_file(platform::LookPath("sleep"), as, fs::copy_options::overwrite_existing);
  fs::permissions(as, fs::perms(0755));
  platform::ProcessOptions options;
  options.argv = {as.string(), "120"};
  auto started = platform::Process::Start(options);
  return started ? std::move(*started) : nullptr;
}

std::vector<std::pair<std::string, std::string>> programEnvironment(const LauncherWorld& world) {
  return {{"HOME", (world.root() / "home").string()},
          {"LOCALAPPDATA", (world.root() / "local").string()},
          {"TMPDIR", world.temp().string()},
          {"KIVANDOR_CA_FILE", world.ca().caFile.string()}};
}

}  // namespace launchertest
