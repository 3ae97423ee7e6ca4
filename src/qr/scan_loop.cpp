#include "qr/scan_loop.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <stb/stb_image_write.h>

#include "app/clock.h"
#include "app/log.h"
#include "app/task.h"
#include "capture/frame_reader.h"
#include "capture/recorder.h"
#include "media/storage.h"
#include "platform/paths.h"
#include "qr/hooks.h"
#include "qr/seams.h"
#include "qr/sightings.h"
#include "qr/subscriptions.h"
#include "store/store.h"

namespace qr {

namespace fs = std::filesystem;

namespace {

using RecorderPtr = std::shared_ptr<capture::ContinuousRecorder>;

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("qr");
  return logger;
}

// The reader of one capture process, kept from picture to picture; a new
// process starts without one.
struct LoopState {
  bool built = false;
  std::string mode;
  std::unique_ptr<CodeReader> reader;
};

struct LoopEntry {
  std::weak_ptr<capture::ContinuousRecorder> recorder;
  std::shared_ptr<LoopState> state;
};

// Capture pictures of one process come one at a time, so a LoopState is used
// by one task at a time; the lock guards the table only.
std::mutex loopsMu;
std::map<const capture::ContinuousRecorder*, LoopEntry> loops;

// Per camera id rather than per process: a capture restarted because a
// recording began must not act again on the code still in view.
std::mutex sightingsMu;
std::map<std::string, CodeSightings> sightingsByCamera;

// Camera id to the time of its last picture save; lives as long as the process.
std::mutex debugSavesMu;
std::map<std::string, base::Time> lastDebugSave;

std::shared_ptr<LoopState> loopStateFor(const RecorderPtr& recorder) {
  std::lock_guard lock(loopsMu);
  auto it = loops.find(recorder.get());
  if (it != loops.end() && it->second.recorder.lock() == recorder) return it->second.state;
  std::erase_if(loops, [](const auto& entry) { return entry.second.recorder.expired(); });
  auto state = std::make_shared<LoopState>();
  loops[recorder.get()] = LoopEntry{recorder, state};
  return state;
}

bool holdsQRMode(const capture::ContinuousRecorder& recorder) {
  std::lock_guard lock(recorder.mu);
  return recorder.modeExpirations.contains(std::string(capture::kModeQR));
}

void useScanMode(LoopState& loop, const std::string& mode, const std::string& cameraName) {
  loop.built = true;
  loop.mode = mode;
  loop.reader = NewCameraReader(mode);
  if (mode == "none") {
    log().Info().Str("cam", cameraName).Msg("[QR] ScanMode switched to 'none', pausing QR scan");
  } else {
    log().Info().Str("cam", cameraName).Str("mode", mode).Msg("[QR] ScanMode updated");
  }
}

Sighting sight(const std::string& cameraID, const std::string& code) {
  std::lock_guard lock(sightingsMu);
  return sightingsByCamera[cameraID].Seen(code, app::Now());
}

void stillInView(const std::string& cameraID, const std::string& code) {
  std::lock_guard lock(sightingsMu);
  sightingsByCamera[cameraID].StillInView(code, app::Now());
}

struct Station {
  std::string locationID;
  std::optional<models::ROI> roi;
};

// The first active station, in configured order, with a QR camera set whose
// QR camera or first camera is this camera; the region is the camera's
// region named by the station.
std::optional<Station> stationReadingWith(const models::Camera& cam) {
  return store::Read([&](const store::Config& config) -> std::optional<Station> {
    for (const models::Location& location : config.Locations) {
      if (!location.isActive || location.qrcodeCameraId.empty()) continue;
      const bool isFirstCamera = !location.cameraIds.empty() && location.cameraIds.front() == cam.id;
      if (location.qrcodeCameraId != cam.id && !isFirstCamera) continue;
      Station station{location.id, std::nullopt};
      if (!location.qrcodeRoiId.empty()) {
        for (const models::ROI& roi : cam.rois) {
          if (roi.id == location.qrcodeRoiId) {
            station.roi = roi;
            break;
          }
        }
      }
      return station;
    }
    return std::nullopt;
  });
}

// The first active station whose QR camera is this camera.
std::optional<std::string> stationWithQRCamera(const std::string& cameraID) {
  return store::Read([&](const store::Config& config) -> std::optional<std::string> {
    for (const models::Location& location : config.Locations) {
      if (location.isActive && location.qrcodeCameraId == cameraID) return location.id;
    }
    return std::nullopt;
  });
}

void writeToStream(void* context, void* data, int size) {
  static_cast<std::ofstream*>(context)->write(static_cast<const char*>(data), size);
}

// The luminance plane as an 8-bit grey PNG "debug/<camera id>.png" in the
// storage folder, replacing the previous one.
void writeDebugImage(const std::string& cameraID, int width, int height, std::string_view frame) {
  if (!platform::IsPlainFileName(cameraID)) {
    log().Warn().Err("invalid camera id").Str("camID", cameraID).Msg("[QR-Debug] Không thể tạo file debug");
    return;
  }
  const fs::path folder = fs::path(media::GetStoragePath()) / "debug";
  const fs::path file = folder / (cameraID + ".png");
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    log().Warn().Err("open " + file.string() + ": " + std::strerror(errno)).Str("camID", cameraID)
        .Msg("[QR-Debug] Không thể tạo file debug");
    return;
  }
  const int written = stbi_write_png_to_func(writeToStream, &out, width, height, 1, frame.data(), width);
  out.close();
  if (written == 0 || !out) {
    log().Warn().Err("png encoding failed").Str("camID", cameraID).Msg("[QR-Debug] Không thể encode ảnh debug");
  }
}

// At most once per kDebugSaveInterval and camera: the frame becomes the
// camera's picture and, when the settings ask, a debug image.
void saveDebugQRImage(const std::string& cameraID, int width, int height, std::string_view frame) {
  const base::Time at = app::Now();
  {
    std::lock_guard lock(debugSavesMu);
    auto it = lastDebugSave.find(cameraID);
    if (it != lastDebugSave.end() && at >= it->second && at - it->second < kDebugSaveInterval) return;
    lastDebugSave[cameraID] = at;
  }
  if (auto thumbnail = currentSeams().updateThumbnail) thumbnail(cameraID, width, height, frame);
  const bool wanted = store::Read([](const store::Config& config) { return config.Settings.saveQRDebugImage; });
  if (wanted) writeDebugImage(cameraID, width, height, frame);
}

}  // namespace

void ScanFrame(const RecorderPtr& recorder, const capture::RawFrame& frame) {
  if (!recorder || !holdsQRMode(*recorder)) return;
  const std::shared_ptr<LoopState> loop = loopStateFor(recorder);
  if (auto current = store::GetCameraByID(recorder->cameraID)) {
    if (!loop->built || current->scanMode != loop->mode) useScanMode(*loop, current->scanMode, recorder->cameraName);
  }
  if (!loop->reader) return;
  if (frame.width <= 0 || frame.height <= 0) return;
  if (frame.data.size() < static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height)) return;

  saveDebugQRImage(recorder->cameraID, frame.width, frame.height, frame.data);
  const GreyImage luminance{reinterpret_cast<const uint8_t*>(frame.data.data()), frame.width, frame.height,
                            frame.width};
  auto read = loop->reader->Decode(luminance, {.tryHarder = true});
  if (!read || read->text.empty()) return;

  const std::string& code = read->text;
  const Sighting sighting = sight(recorder->cameraID, code);
  if (!sighting.report) return;
  {
    std::lock_guard lock(recorder->mu);
    recorder->qrLastFound = code;
    recorder->qrLastTime = app::Now();
  }
  const models::Camera& cam = recorder->camera;
  const std::optional<Station> station = stationReadingWith(cam);
  BroadcastQR(recorder->cameraID, cam.name, code, read->points, station ? station->roi : std::nullopt, frame.width,
              frame.height);
  if (!station || !sighting.act) return;
  if (auto handler = OrchestrateLocationEventHook) {
    (void)handler(station->locationID, code);
    stillInView(recorder->cameraID, code);
  }
}

Sighting SightCode(const std::string& cameraID, const std::string& code) { return sight(cameraID, code); }

base::Result<Detection> HandleWebcamFrame(const models::Camera& cam, std::string_view encoded) {
  auto read = DecodePicture(cam.scanMode, encoded);
  if (!read) return std::unexpected(read.error());
  const Detection& detection = read->detection;
  if (detection.text.empty()) return base::Fail("not found");

  const Sighting sighting = sight(cam.id, detection.text);
  if (!sighting.report) return detection;
  BroadcastQR(cam.id, cam.name, detection.text, detection.points, std::nullopt, read->width, read->height);
  if (!sighting.act) return detection;
  const std::optional<std::string> locationID = stationWithQRCamera(cam.id);
  auto handler = OrchestrateLocationEventHook;
  if (!locationID || !handler) return detection;
  app::Go([handler, locationID = *locationID, code = detection.text, cameraID = cam.id] {
    if (auto handled = handler(locationID, code); !handled) {
      log().Warn().Err(handled.error()).Str("cameraID", cameraID).Msg("[webcam-qr] Failed to orchestrate QR event");
    }
  });
  return detection;
}

}  // namespace qr
