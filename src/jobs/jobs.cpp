#include "jobs/jobs.h"

#include <filesystem>

#include "app/app.h"
#include "jobs/event_jobs.h"
#include "jobs/transcode_jobs.h"

namespace jobs {

void LoadJobRegistries() {
  const std::filesystem::path dataDir = app::UserConfigDir();
  loadJobs((dataDir / "jobs.json").string());
  loadTranscodeJobs((dataDir / "transcode_jobs.json").string());
}

}  // namespace jobs
