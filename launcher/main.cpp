// Launcher: installs an update that the service downloaded, then starts the
// service. It shows nothing and logs nothing; whatever fails, the installed
// service is started and the run ends.

#include <filesystem>
#include <system_error>

#include "launcher/pending_update.h"
#include "launcher/programs.h"
#include "platform/folders.h"

#ifndef KIVANDOR_LAUNCHER_MANIFEST_URL
#error "KIVANDOR_LAUNCHER_MANIFEST_URL must name the release manifest"
#endif

int main() {
  const std::string folder = launcher::installFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  launcher::PendingUpdate update;
  update.platform = platform::kPlatformName;
  update.archivePath = launcher::takeUpdateArchivePath();
  update.installFolder = folder;
  update.manifestURL = KIVANDOR_LAUNCHER_MANIFEST_URL;
  update.stopPrograms = [&folder] { launcher::endRunningPrograms(folder); };
  (void)launcher::applyPendingUpdate(update);

  (void)launcher::startMainProgram(folder);
  return 0;
}
