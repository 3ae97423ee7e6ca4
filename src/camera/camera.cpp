#include "camera/camera.h"

#include <chrono>
#include <mutex>

#include "app/log.h"
#include "app/scratch.h"
#include "app/task.h"
#include "base/partial_file.h"
#include "camera/organization.h"
#include "camera/route_table.h"
#include "camera/sound_files.h"
#include "capture/capture.h"
#include "jobs/jobs.h"
#include "jobs/recovery.h"
#include "media/sound.h"
#include "orchestrator/orchestrator.h"
#include "qr/qr.h"
#include "store/store.h"
#include "video/hooks.h"
#include "video/video.h"
#include "webcam/webcam.h"

namespace camera {

namespace {

// The start-up sound tells the packer the program is up, softly (volume 1
// of 100): it plays on every start, also unattended ones.
constexpr auto kStartupSoundDelay = std::chrono::seconds(2);
constexpr int kStartupSoundVolume = 1;

std::mutex startupSoundMu;
app::Timer startupSound;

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

// The start of the camera family, in the order each part needs the ones
// before it.
void Init() {
  // The stored configuration first: every module below reads it.
  store::loadConfig();
  // Capture right after the store: the encoder choice and the language of
  // the settings apply before anything else runs, and the processes an
  // earlier run left end. Its watchdog has nothing to watch until a start
  // route or the scan routing (both later) starts a recorder, so the webcam
  // and code-reading hooks it reaches are in place by then. It also installs
  // the hooks by which the uploader, the streaming-server supervisor
  // (manager::Init, later) and the tools check reach capture.
  capture::Init();
  // The camera's own routes and file trees, and the translated refusals the
  // video routes answer with.
  registerHandlers();
  video::TranslatedErrorHook = [](net::ResponseWriter& w, const net::Request& r, std::string_view code,
                                  const i18n::Params& params) { ResponseJSONError(w, r, code, params); };
  // Code reading (which also reads the webcam worker's pictures) and the
  // webcam's hooks into capture are wired in before any capture can start.
  qr::Init();
  webcam::Init();
  removeLeftoversOfEarlierRuns();
  // The job registries are read back before the scan routing (which
  // installs ScanHook) can start a recording event; video's transcode hooks
  // are in place before the recovery requeues a job.
  jobs::initJobManager();
  video::Init();
  app::Go(jobs::RecoverJobs);
  orchestrator::Init();
  // After the start routine installed its own login and logout hooks.
  installAccountHooks();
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
  capture::Stop();
}

}  // namespace camera
