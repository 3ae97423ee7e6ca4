#include "update/hand_off.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/log.h"
#include "archive/update_location.h"
#include "base/env.h"
#include "base/file_replace.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "update/hooks.h"
#include "update/update.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScriptName = "update_restart.sh";

// A text as one word of a POSIX shell: in single quotes, each quote in it
// closed, escaped and reopened.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace

std::optional<std::string> findLauncher() {
  std::vector<fs::path> candidates;
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
    const std::string folder = base::Getenv(variable);
    if (!folder.empty()) candidates.push_back(fs::path(folder) / "Kivandor" / "Launcher");
  }
  candidates.push_back(fs::path(platform::LocalAppDataDir()) / "Kivandor" / "Launcher");
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::string handOffScript(const std::string& launcher, const std::string& folder) {
  const std::string archivePath = (fs::path(folder) / archive::kUpdateArchiveName).string();
  return "#!/bin/sh\n"
         "# Hands the downloaded update to the launcher once the service has ended.\n"
         "sleep 2\n" +
         std::string(archive::kUpdateArchiveVariable) + "=" + shellWord(archivePath) + " " + shellWord(launcher) +
         "\n"
         "rm -rf " +
         shellWord(folder) + "\n";
}

void triggerUpdateRestart(const std::string& folder) {
  const Seams seams = currentSeams();
  std::this_thread::sleep_for(seams.handOffDelay);
  const app::Logger log = app::GetLogger("recorder");
  const auto launcher = findLauncher();
  if (!launcher) {
    log.Error().Msg("[recorder] system launcher not found, cannot trigger update");
    return;
  }
  log.Info().Str("path", *launcher).Msg("[recorder] found system launcher");
  const fs::path script = fs::path(folder) / kScriptName;
  // Without a running script nothing would start the service again: it
  // then keeps running, and the next start removes the archive.
  if (auto written = base::ReplaceFileContent(script.string(), handOffScript(*launcher, folder), 0700); !written) {
    log.Error().Err(written.error()).Msg("[recorder] cannot write the update hand-off script");
    return;
  }
  // The script's pause runs after the stop, so that the launcher never
  // finds the service still stopping.
  if (HandOffHook) HandOffHook();
  if (auto started = platform::StartDetached({"/bin/sh", script.string()}); !started) {
    // The modules are stopped: a service left running would record nothing.
    log.Error().Err(started.error()).Msg("[recorder] cannot start the update hand-off script");
    seams.exitProcess(1);
    return;
  }
  seams.exitProcess(0);
}

}  // namespace update
