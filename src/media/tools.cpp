/*
 * Resolves the paths of helper binaries and of the libs folder. It also holds two start-up hooks:
 * one that runs in the background when the libs are ready, and one that is called synchronously
 * with the streaming server's updating state.
 */
#include "media/tools.h"

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "app/task.h"
#include "base/strings.h"

namespace media {

namespace {

// Written once during start-up, before any task that calls them starts.
std::function<void()> libsReadyHook;
std::function<void(bool)> streamingServerUpdatingHook;

}  // namespace

base::Result<std::string> getKivandorLibsPath() {
  const char* raw = std::getenv("KIVANDOR_LIBS_DIR");
  // A value that is only whitespace counts as unset. A set value is trimmed, created on disk and
  // returned.
  const std::string override(base::TrimSpace(raw != nullptr ? raw : ""));
  if (override.empty()) return app::GetKivandorLibsPath();
  std::error_code ec;
  std::filesystem::create_directories(override, ec);
  if (ec) return base::Failf("mkdir {}: {}", override, ec.message());
  return override;
}

std::string getBinaryPath(const std::string& name) {
  std::string found = app::FindTool(name);
  // Falls back to the bare name when app::FindTool finds nothing.
  return found.empty() ? name : found;
}

std::string FFmpegPath() { return getBinaryPath("ffmpeg"); }

std::string FFplayPath() { return getBinaryPath("ffplay"); }

void SetLibsReadyHook(std::function<void()> hook) { libsReadyHook = std::move(hook); }

void runLibsReadyHook() {
  // Runs through app::Go, so the caller does not wait; when no hook is set, nothing happens.
  if (libsReadyHook) app::Go(libsReadyHook);
}

void SetStreamingServerUpdatingHook(std::function<void(bool)> hook) { streamingServerUpdatingHook = std::move(hook); }

void setStreamingServerUpdating(bool updating) {
  // Called on the caller's own thread; when no hook is set, nothing happens.
  if (streamingServerUpdatingHook) streamingServerUpdatingHook(updating);
}

}  // namespace media
