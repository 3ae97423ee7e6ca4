#include "printer/processed_file.h"

#include <sys/stat.h>

#include "app/log.h"
#include "printer/job_files.h"
#include "printer/print_jobs.h"

namespace printer {

namespace {

bool fileExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

base::Result<std::string> ensureProcessedFile(const std::string& jobID) {
  if (const std::string cached = processedPath(jobID); fileExists(cached)) {
    app::GetLogger("printer").Info().Str("job_id", jobID).Str("path", cached).Msg("Serving final PDF from cache");
    return cached;
  }
  auto own = prepareJobFile(jobID);
  if (!own) return own;
  const std::optional<PrintJob> job = findJob(jobID);
  if (!job) return base::Fail("job not found");
  if (!job->Req.WatermarkURL.empty()) {
    // Rendering and stamping watermark pages comes with the renderer.
    return base::Fail("failed to render watermark: watermark rendering is not available");
  }
  setProcessedPath(jobID, *own);
  return own;
}

}  // namespace printer
