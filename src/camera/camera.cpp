#include "camera/camera.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/scratch.h"
#include "app/task.h"
#include "base/partial_file.h"
#include "camera/organization.h"
#include "camera/route_table.h"
#include "camera/sound_files.h"
#include "capture/gpu_manager.h"
#include "capture/history.h"
#include "capture/orphan_processes.h"
#include "capture/recorder.h"
#include "capture/stream_registration.h"
#include "capture/watchdog.h"
#include "jobs/jobs.h"
#include "jobs/recovery.h"
#include "manager/hooks.h"
#include "media/sound.h"
#include "orchestrator/orchestrator.h"
#include "qr/qr.h"
#include "store/store.h"
#include "tools/hooks.h"
#include "uploader/hooks.h"
#include "video/hooks.h"
#include "video/video.h"
#include "webcam/webcam.h"

namespace camera {

namespace {

// The streaming server needs a moment after its start before its API answers.
constexpr auto kStreamSyncDelay = std::chrono::seconds(2);
// The start-up sound tells the packer the program is up, softly (volume 1
// of 100): it plays on every start, also unattended ones.
constexpr auto kStartupSoundDelay = std::chrono::seconds(2);
constexpr int kStartupSoundVolume = 1;

std::mutex startupSoundMu;
app::Timer startupSound;

models::AppSettings settingsCopy() { return store::Settings(); }

void playStartupSoundSoon() {
  std::lock_guard lock(startupSoundMu);
  startupSound = app::After(kStartupSoundDelay, [] {
    (void)media::PlaySoundByID("system_start", "", kStartupSoundVolume);
  });
}

// What a run that was killed left behind: its scratch folders (cuts,
// downloads, encoder probes, print files) and half-converted custom sounds.
// Nothing another running instance holds is taken.
void removeLeftoversOfEarlierRuns() {
  if (const int removed = app::RemoveLeftoverScratchFolders(); removed > 0) {
    app::Log().Info().Int("count", removed).Msg("Removed the scratch folders of an earlier run");
  }
  (void)base::RemoveAbandonedPartialFiles(customSoundsFolder().string());
}

}  // namespace

void Init() {
  store::loadConfig();
  capture::SyncConfigToInternal(settingsCopy());
  video::TranslatedErrorHook = [](net::ResponseWriter& w, const net::Request& r, std::string_view code,
                                  const i18n::Params& params) { ResponseJSONError(w, r, code, params); };
  registerHandlers();
  // Code reading (which also reads the webcam worker's pictures) is wired in
  // before any capture can start.
  qr::Init();
  webcam::Init();

  uploader::CaptureHistoryHook = capture::HistoryRoot;
  capture::cleanupOrphanedProcesses();
  removeLeftoversOfEarlierRuns();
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
  tools::LibsReadyHook = capture::RecheckHWCapabilities;
  installAccountHooks();

  app::Go(capture::EnsureHWCapabilities);
  webcam::StartWorkerSoon();
  playStartupSoundSoon();
}

void Stop() {
  {
    std::lock_guard lock(startupSoundMu);
    startupSound.Stop();
  }
  jobs::Stop();
  video::Stop();
  webcam::Stop();
  capture::StopWatchdog();
  capture::StopAllRecorders();
}

}  // namespace camera
