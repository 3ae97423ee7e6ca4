/*
 * Holds the recorder's timings and outside dependencies in one process-wide object, guarded by one
 * mutex. The dependencies are built from the real defaults on first use unless a setter ran first.
 */
#include "capture/recorder_settings.h"

#include <mutex>

#include "app/app.h"
#include "capture/gpu_manager.h"
#include "capture/stream_probe.h"
#include "ws/ws.h"

namespace capture {

namespace {

struct Settings {
  std::mutex mu;
  RecorderTimings timings;
  std::shared_ptr<const RecorderDeps> deps;
};

// Never destroyed: capture tasks may read it while the process exits.
Settings& settings() {
  static Settings& s = *new Settings();
  return s;
}

}  // namespace

// Each function only forwards to the live implementation when called, so the real encoder choice,
// paths and probes are looked up at call time, not when the deps are built.
RecorderDeps DefaultRecorderDeps() {
  RecorderDeps deps;
  deps.ensureCapabilities = [] { EnsureHWCapabilities(); };
  deps.hwAccel = [] { return GetBestHWAccel(); };
  deps.h264Encoder = [] { return ActiveH264Encoder(); };
  deps.markHWAccelFailed = [](const std::string& decoder) { MarkHWAccelFailed(decoder); };
  deps.ffmpegPath = [] { return app::GetFFmpegPath(); };
  deps.probeFormat = [](const models::Camera& camera) { return ProbeMainStreamFormat(camera); };
  deps.broadcast = [](const std::string& type, const api::Json& value) { ws::Broadcast(ws::Message{type, value}); };
  return deps;
}

RecorderTimings GetRecorderTimings() {
  std::lock_guard lock(settings().mu);
  return settings().timings;
}

void SetRecorderTimings(const RecorderTimings& timings) {
  std::lock_guard lock(settings().mu);
  settings().timings = timings;
}

std::shared_ptr<const RecorderDeps> GetRecorderDeps() {
  std::lock_guard lock(settings().mu);
  // Built lazily under the lock, so concurrent first callers share one default instance.
  if (!settings().deps) settings().deps = std::make_shared<const RecorderDeps>(DefaultRecorderDeps());
  // Callers keep the pointer they got, so a later SetRecorderDeps does not change deps a running
  // task already holds.
  return settings().deps;
}

void SetRecorderDeps(RecorderDeps deps) {
  std::lock_guard lock(settings().mu);
  settings().deps = std::make_shared<const RecorderDeps>(std::move(deps));
}

}  // namespace capture
