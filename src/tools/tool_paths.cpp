/*
 * Finds the tools folder and the paths the service runs FFmpeg and FFplay by, and calls the two
 * optional hooks, each only when it is set.
 */
#include "tools/tool_paths.h"

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "app/task.h"
#include "base/env.h"
#include "base/strings.h"
#include "tools/hooks.h"

namespace tools {

base::Result<std::string> getKivandorLibsPath() {
  // A value of spaces alone trims to empty and counts as unset.
  const std::string override(base::TrimSpace(base::Getenv("KIVANDOR_LIBS_DIR")));
  if (override.empty()) return app::GetKivandorLibsPath();
  std::error_code ec;
  std::filesystem::create_directories(override, ec);
  if (ec) return base::Failf("mkdir {}: {}", override, ec.message());
  return override;
}

std::string getBinaryPath(const std::string& name) {
  std::string found = app::FindTool(name);
  return found.empty() ? name : found;
}

std::string FFmpegPath() { return getBinaryPath("ffmpeg"); }

std::string FFplayPath() { return getBinaryPath("ffplay"); }

void runLibsReadyHook() {
  // Starting the hook in its own task means the caller does not wait for it.
  if (LibsReadyHook) app::Go(LibsReadyHook);
}

void setStreamingServerUpdating(bool updating) {
  if (StreamingServerUpdatingHook) StreamingServerUpdatingHook(updating);
}

}  // namespace tools
