#include "jobs/jobs.h"

#include <filesystem>

#include "app/app.h"
#include "camera/hooks.h"
#include "jobs/event_jobs.h"
#include "jobs/recording_events.h"
#include "jobs/transcode_jobs.h"

namespace jobs {

namespace {

// The periodic upkeep of the jobs: the hourly clean-up of finished jobs, old
// local clips and old capture history, and the retry of failed uploads every
// 5 minutes. Neither exists yet; they start here once they do.
void startJobMaintenance() {}

}  // namespace

void LoadJobRegistries() {
  const std::filesystem::path dataDir = app::UserConfigDir();
  loadJobs((dataDir / "jobs.json").string());
  loadTranscodeJobs((dataDir / "transcode_jobs.json").string());
}

void initJobManager() {
  LoadJobRegistries();
  camera::EventTimersRefreshHook = RefreshActiveEventTimers;
  startJobMaintenance();
}

}  // namespace jobs
