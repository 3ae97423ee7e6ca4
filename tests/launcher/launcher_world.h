#pragma once

// What the launcher tests share: the user's folders, a release stand-in,
// update archives built here and stand-ins for the installed programs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/release_server.h"
#include "platform/process.h"
#include "support/archive_writer.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace launchertest {

class LauncherWorld {
 public:
  explicit LauncherWorld(uint16_t httpsPort = 0);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path install() const { return root() / "local" / "Kivandor"; }
  std::filesystem::path temp() const { return root() / "tmp"; }
  std::filesystem::path archive() const { return temp() / "Kivandor.zip"; }
  // Where the main program's stand-in writes what it was started with.
  std::filesystem::path startedMarker() const { return root() / "started.txt"; }

  const testsupport::TestCA& ca() const { return ca_; }
  fakes::ReleaseServer& releases() { return *releases_; }

  // A stand-in for the main program: a script that writes its working folder
  // and whether the hand-off's variable reached it into startedMarker().
  std::string mainProgramScript() const;

  // Writes the archive at path and publishes a manifest for the platform
  // with the archive's digest (or the given one).
  void publish(const std::filesystem::path& path, const std::vector<testsupport::ArchiveEntry>& entries,
               const std::string& version, const std::string& digest = "");

  // A copy of sleep(1) under the given path, started; its /proc entry names
  // that path.
  std::unique_ptr<platform::Process> runSleeper(const std::filesystem::path& as);

 private:
  testsupport::TempDir dir_;
  testsupport::TestCA ca_;
  std::unique_ptr<fakes::ReleaseServer> releases_;
};

// The environment a launcher program is run with: its own home, local data
// and temporary folders, and the test CA.
std::vector<std::pair<std::string, std::string>> programEnvironment(const LauncherWorld& world);

}  // namespace launchertest
