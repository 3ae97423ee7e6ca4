/*
 * Finds the installation under the local application-data folder, takes the update archive path
 * from the hand-off, ends the launcher's own processes running programs from that folder, and
 * starts the main program detached, first making sure it can be run.
 */
#include "launcher/programs.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/update_location.h"
#include "base/env.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// How long KillProcess is given for each process it ends.
constexpr auto kKillWait = std::chrono::seconds(5);

// Whoever may read the file may run it.
base::Status makeRunnable(const fs::path& program) {
  struct stat info;
  if (::stat(program.c_str(), &info) != 0) return base::Failf("stat {}: {}", program.string(), std::strerror(errno));
  // Adds owner execute, and group or other execute wherever that class may read: 0644 gives 0100
  // plus 0044 shifted right by two (0011), so 0755.
  const mode_t runnable = info.st_mode | S_IXUSR | ((info.st_mode & (S_IRGRP | S_IROTH)) >> 2);
  // Only permission bits are compared, since st_mode also carries the file type; when nothing
  // changes, chmod is skipped.
  if ((info.st_mode & 07777) == (runnable & 07777)) return base::Ok();
  if (::chmod(program.c_str(), runnable & 07777) != 0) {
    return base::Failf("chmod {}: {}", program.string(), std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace

std::string installFolder() { return (fs::path(platform::LocalAppDataDir()) / "Kivandor").string(); }

std::string takeUpdateArchivePath() {
  std::string path = base::Getenv(archive::kUpdateArchiveVariable);
  ::unsetenv(archive::kUpdateArchiveVariable);
  if (!path.empty()) return path;
  return (fs::path(platform::TempDir()) / archive::kUpdateArchiveName).string();
}

void endRunningPrograms(const std::string& folder) {
  // The main program is ended before the webcam worker.
  for (const char* name : {kMainProgram, kWebcamWorkerProgram}) {
    for (int pid : platform::OwnProcessesRunning((fs::path(folder) / name).string())) {
      platform::KillProcess(pid, kKillWait);
    }
  }
}

base::Status startMainProgram(const std::string& folder) {
  const fs::path program = fs::path(folder) / kMainProgram;
  if (auto runnable = makeRunnable(program); !runnable) return runnable;
  platform::ProcessOptions options;
  options.workDir = folder;
  return platform::StartDetached({program.string()}, std::move(options));
}

}  // namespace launcher
