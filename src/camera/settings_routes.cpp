// The global settings, read and written with their side effects, and the
// encoder selection.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/app.h"
#include "base/strings.h"
#include "camera/route_seams.h"
#include "camera/routes.h"
#include "capture/gpu_manager.h"
#include "db/settings.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "store/store.h"
#include "store/webcam_engine.h"
#include "webcam/engine.h"

namespace camera {

namespace {

void applySettingsRules(models::AppSettings& settings) {
  if (settings.enableItemChecking) settings.getOrderInfo = true;
  if (settings.maxEventDuration <= 0) settings.maxEventDuration = 30;
  settings.webcamEngine = store::normalizeWebcamEngineForOS(settings.webcamEngine, platform::kPlatformName);
}

// The default language of every translated message: only one the catalogue has.
std::optional<std::string> languageRefusal(const std::string& language) {
  const std::vector<std::string> available = i18n::AvailableLanguages();
  if (std::find(available.begin(), available.end(), language) != available.end()) return std::nullopt;
  return fmt::format("unsupported language {} (available: {})", base::Quote(language), base::Join(available, ", "));
}

// The manual FFmpeg choice names one of the builds the tools folder (or PATH)
// may hold; the capture runs whatever file it names, so nothing else may
// reach it: no path, no other program. Empty: taken from the detection.
std::optional<std::string> ffmpegBinaryRefusal(const std::string& binary) {
  if (binary.empty() || binary == app::kFFmpegBinary || binary == app::kFFmpegLegacyBinary) return std::nullopt;
  return fmt::format("unsupported ffmpegBinary {} (available: {}, {})", base::Quote(binary), app::kFFmpegBinary,
                     app::kFFmpegLegacyBinary);
}

// Only the settings change, so only their row is written; the store takes
// them once the database has them. Called with the store lock held for
// writing.
base::Status storeSettings(store::Config& config, const models::AppSettings& settings) {
  if (auto saved = db::SetSetting(models::kAppSettingsKey, settings); !saved) return saved;
  config.Settings = settings;
  return base::Ok();
}

std::vector<std::string> activeStationIDs() {
  return store::Read([](const store::Config& config) {
    std::vector<std::string> ids;
    for (const auto& station : config.Locations) {
      if (station.isActive) ids.push_back(station.id);
    }
    return ids;
  });
}

// After a write: the webcam engine, the encoder selection and default
// language, the capture modes of the active stations and the limits of the
// running events follow the new settings.
void applyNewSettings(const std::string& engine) {
  const RouteSeams seams = currentRouteSeams();
  store::setConfiguredWebcamEngine(engine);
  if (engine != store::kWebcamEngineFFmpeg && seams.ensureWebcamWorker) seams.ensureWebcamWorker();
  capture::SyncConfigToInternal(store::Settings());
  if (seams.refreshStationCameras) {
    for (const std::string& stationID : activeStationIDs()) seams.refreshStationCameras(stationID);
  }
  if (seams.refreshEventTimers) seams.refreshEventTimers();
}

void writeSettings(net::ResponseWriter& w, net::Request& r) {
  const std::string& body = r.body();
  if (const base::Status& read = r.bodyError(); !read) return api::Error(w, 400, read.error());
  std::string engine;
  // A refusal is written while the store is still held, as the change is.
  const bool stored = store::Update([&](store::Config& config) {
    models::AppSettings next = config.Settings;
    auto refuse = [&](int status, const auto& why) {
      api::Error(w, status, why);
      return false;
    };
    if (auto decoded = api::DecodeStrict(body, next); !decoded) return refuse(400, decoded.error());
    applySettingsRules(next);
    if (auto refusal = languageRefusal(next.language)) return refuse(400, *refusal);
    if (auto refusal = ffmpegBinaryRefusal(next.ffmpegBinary)) return refuse(400, *refusal);
    if (auto saved = storeSettings(config, next); !saved) return refuse(500, saved.error());
    engine = next.webcamEngine;
    return true;
  });
  if (!stored) return;
  applyNewSettings(engine);
  api::Success(w);
}

void readSettings(net::ResponseWriter& w) {
  models::AppSettings settings = store::Settings();
  capture::EnsureHWCapabilities();
  const capture::DetectedHWConfig detected = capture::GetDetectedHWConfig();
  settings.suggestedFFmpegBinary = detected.ffmpegBinary;
  settings.suggestedH264Encoder = detected.h264Encoder;
  settings.suggestedHWAccel = detected.hwAccel;
  api::Success(w, settings);
}

}  // namespace

void configSettingsHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") return writeSettings(w, r);
  readSettings(w);
}

void gpuInfoHandler(net::ResponseWriter& w, net::Request&) { api::Success(w, capture::GetGPUInfo()); }

void gpuProbeHandler(net::ResponseWriter& w, net::Request&) {
  const bool stored = store::Update([&](store::Config& config) {
    models::AppSettings automatic = config.Settings;
    automatic.isManualHW = false;
    if (auto saved = storeSettings(config, automatic); !saved) {
      api::Error(w, 500, saved.error());
      return false;
    }
    return true;
  });
  if (!stored) return;
  capture::SyncConfigToInternal(store::Settings());
  capture::ForceEnsureHWCapabilities();
  api::Success(w, capture::GetGPUInfo());
}

}  // namespace camera
