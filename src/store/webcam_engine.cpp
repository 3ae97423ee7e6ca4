/*
 * Keeps the normalised webcam engine name behind its own reader-writer lock; it holds webview2
 * until something sets it.
 */
#include "store/webcam_engine.h"

#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "platform/folders.h"

namespace store {

namespace {

std::shared_mutex engineMu;
std::string engine = kWebcamEngineWebview2;

// Systems on which the worker program exists (on Linux it runs Chromium).
bool hasWebcamWorker(std::string_view os) { return os == "windows" || os == "linux"; }

}  // namespace

std::string normalizeWebcamEngineForOS(std::string_view value, std::string_view os) {
  // Example: " FFmpeg " gives ffmpeg; "webview2" or an empty value gives webview2 on windows and
  // linux and ffmpeg on any other system.
  if (base::ToLower(base::TrimSpace(value)) == kWebcamEngineFFmpeg) return kWebcamEngineFFmpeg;
  return hasWebcamWorker(os) ? kWebcamEngineWebview2 : kWebcamEngineFFmpeg;
}

void setConfiguredWebcamEngine(std::string_view value) {
  // Normalised before the lock is taken, so the lock covers only the swap.
  std::string normalised = normalizeWebcamEngineForOS(value, platform::kPlatformName);
  std::unique_lock lock(engineMu);
  engine = std::move(normalised);
}

std::string configuredWebcamEngine() {
  std::shared_lock lock(engineMu);
  return engine;
}

}  // namespace store
