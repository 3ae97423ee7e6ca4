#include "camera/camera.h"

#include <chrono>
#include <thread>

#include "app/log.h"
#include "app/task.h"
#include "camera/api_handlers.h"
#include "camera/store.h"
#include "capture/gpu_manager.h"
#include "capture/health.h"
#include "capture/orphan_processes.h"
#include "capture/recorder.h"
#include "capture/stream_registration.h"
#include "capture/thumbnails.h"
#include "capture/watchdog.h"
#include "jobs/jobs.h"
#include "jobs/recovery.h"
#include "manager/hooks.h"
#include "orchestrator/orchestrator.h"
#include "qr/qr.h"
#include "qr/reader.h"
#include "qr/scan_loop.h"
#include "qr/subscriptions.h"
#include "recorder/tools.h"
#include "video/video.h"
#include "webcam/hooks.h"
#include "webcam/webcam.h"

namespace camera {

namespace {

// The streaming server needs a moment after its start before its API answers.
constexpr auto kStreamSyncDelay = std::chrono::seconds(2);

// The worker's uploaded pictures are read and judged by the same code reading
// as the capture's pictures.
void connectWebcamCodeReading() {
  webcam::ReadFrameCode = [](const webcam::GrayPicture& picture,
                             const std::string& scanMode) -> std::optional<webcam::FrameCode> {
    auto reader = qr::NewCameraReader(scanMode);
    if (!reader) return std::nullopt;
    const qr::GreyImage image{reinterpret_cast<const uint8_t*>(picture.pixels.data()), picture.width, picture.height,
                              picture.width};
    auto read = reader->Decode(image, qr::DecodeHints{.tryHarder = true});
    if (!read) return std::nullopt;
    return webcam::FrameCode{read->text, read->points};
  };
  webcam::JudgeFrameCode = [](const std::string& cameraID, const std::string& code) {
    const qr::Sighting sighting = qr::SightCode(cameraID, code);
    return webcam::CodeVerdict{sighting.report, sighting.act};
  };
  webcam::BroadcastQR = qr::BroadcastQR;
  webcam::CaptureWebcamThumbnail = [](const std::string& device) { return capture::captureWebcamThumbnail(device).busy; };
}

models::AppSettings settingsCopy() {
  std::shared_lock lock(ConfigMutex());
  return GetConfig().Settings;
}

}  // namespace

void Init() {
  loadConfig();
  installHardwareSettingsAccess();
  capture::SyncConfigToInternal(settingsCopy());
  registerHandlers();
  // Code reading is wired in before any capture can start.
  qr::Init();
  qr::SetThumbnailHandler(capture::UpdateThumbnailFromYUV);
  connectWebcamCodeReading();
  webcam::Init();

  capture::cleanupOrphanedProcesses();
  capture::AllowRecorderStarts();
  capture::StartWatchdog();

  manager::WorkerStartedHook = [] {
    std::this_thread::sleep_for(kStreamSyncDelay);
    capture::SyncAllGo2rtcStreams();
  };
  // The job registries are read back before the scan routing (which
  // installs ScanHook) can start a recording event.
  jobs::initJobManager();
  video::Init();
  app::Go(jobs::RecoverJobs);
  orchestrator::Init();
  recorder::SetLibsReadyHook(capture::ForceEnsureHWCapabilities);
  installStoreHooks();

  app::Go(capture::EnsureHWCapabilities);
  webcam::StartWorkerSoon();
}

void Stop() {
  jobs::Stop();
  video::Stop();
  webcam::Stop();
  capture::StopWatchdog();
  capture::StopAllRecorders();
}

}  // namespace camera
