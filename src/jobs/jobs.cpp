#include "jobs/jobs.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/task.h"
#include "base/guarded.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "jobs/hooks.h"
#include "jobs/job_file.h"
#include "jobs/local_outputs.h"
#include "jobs/recording_events.h"
#include "jobs/recovery.h"
#include "jobs/retention.h"
#include "jobs/transcode_jobs.h"

namespace jobs {

namespace {

base::Guarded<JobTimings> timings;

// The clean-up and retry loops, and the stop that ends a recovery still
// waiting to start.
std::mutex maintenanceMu;
std::stop_source maintenanceStop;
std::jthread cleanupLoop;
std::jthread retryLoop;

void runCleanupLoop(std::stop_token stop) {
  do {
    runCleanupPass();
  } while (app::SleepFor(CurrentJobTimings().cleanupPeriod, stop));
}

void runAutoRetryUploadsLoop(std::stop_token stop) {
  if (!app::SleepFor(CurrentJobTimings().firstRetryDelay, stop)) return;
  do {
    retryFailedUploads();
  } while (app::SleepFor(CurrentJobTimings().retryPeriod, stop));
}

// The periodic upkeep of the jobs: the hourly clean-up of finished jobs, old
// local clips and old capture history, and the retry of failed uploads.
void startJobMaintenance() {
  std::lock_guard lock(maintenanceMu);
  if (cleanupLoop.joinable()) return;
  // Each loop ends on its own thread's stop, which Stop requests and which
  // the end of the process requests too.
  cleanupLoop = std::jthread(runCleanupLoop);
  retryLoop = std::jthread(runAutoRetryUploadsLoop);
}

// The configuration file may keep every cut's parts' folder for a look at
// its parts.
void loadJobSettings() {
  bool keepExtractionFolder = false;
  app::LoadConfig({{"jobs.keep_extract_dir", &keepExtractionFolder}});
  SetKeepExtractionFolder(keepExtractionFolder);
}

}  // namespace

JobTimings CurrentJobTimings() { return timings.Get(); }

void SetJobTimings(JobTimings replacement) { timings.Set(replacement); }

void LoadJobRegistries() {
  const std::filesystem::path dataDir = app::UserConfigDir();
  loadJobs((dataDir / "jobs.json").string());
  loadTranscodeJobs((dataDir / "transcode_jobs.json").string());
}

void initJobManager() {
  loadJobSettings();
  LoadJobRegistries();
  cleanupFinishedJobs();
  SalvageInterruptedRecordings();
  TranscodeLinksHook = refreshPlayableURL;
  startJobMaintenance();
}

void Stop() {
  std::jthread cleanup, retry;
  {
    std::lock_guard lock(maintenanceMu);
    maintenanceStop.request_stop();
    maintenanceStop = std::stop_source();
    cleanup = std::move(cleanupLoop);
    retry = std::move(retryLoop);
  }
  // Stopped and joined outside the lock as they go out of scope; a pass in
  // progress finishes first. The journals are folded into the job files
  // before the process ends, so that the files alone hold every change.
  saveJobs();
  saveTranscodeJobs();
}

std::stop_token maintenanceStopToken() {
  std::lock_guard lock(maintenanceMu);
  return maintenanceStop.get_token();
}

}  // namespace jobs
