#include "printer/print_worker.h"

#include <fmt/format.h>

#include "app/task.h"
#include "printer/backend.h"
#include "printer/job_files.h"
#include "printer/module_log.h"
#include "printer/processed_file.h"
#include "printer/readiness.h"
#include "printer/seams.h"

namespace printer {

base::Status processPrintJob(const PrintJob& job) {
  const Readiness readiness = isPrinterAvailable(job.Req.Printer);
  if (!readiness.ready) {
    if (readiness.error) return base::FailWrap("printer check failed", *readiness.error);
    return base::Failf("printer '{}' is not ready (Status: {})", job.Req.Printer, readiness.status);
  }
  auto file = ensureProcessedFile(job.ID);
  if (!file) return std::unexpected(file.error());
  const int64_t copies = job.Req.Copies;
  for (int64_t copy = 1; copy <= copies; ++copy) {
    if (auto printed = printFile(job.Req.Printer, *file); !printed) {
      return base::FailWrap(fmt::format("copy {}/{} failed", copy, copies), printed.error());
    }
    if (copies > 1) app::SleepFor(timings().copyPause, {});
  }
  return base::Ok();
}

namespace {

// A job that failed (its printer may be missing or not ready) is still
// fetched through the job stream for a preview, but a finished job lets its
// inline content go: the content is written to the job's own file first.
void keepOwnFile(const PrintJob& job) {
  if (job.Req.Base64.empty() && job.Req.Content.empty()) return;
  (void)prepareJobFile(job.ID);
}

// The worker's copy of the inline content goes before the job finishes, so
// that the memory given back to the system then includes it.
void letCopiedContentGo(PrintJob& job) {
  std::string().swap(job.Req.Base64);
  std::string().swap(job.Req.Content);
}

}  // namespace

void printerWorker(std::stop_token stop) {
  moduleLog().Info().Msg("Printer worker started");
  while (std::optional<PrintJob> job = nextJob(stop)) {
    moduleLog().Info().Str("job_id", job->ID).Msg("Processing print job");
    const base::Status outcome = processPrintJob(*job);
    if (!outcome) keepOwnFile(*job);
    letCopiedContentGo(*job);
    finishJob(job->ID, outcome);
    if (outcome) {
      moduleLog().Info().Str("job_id", job->ID).Msg("Print job success");
    } else {
      moduleLog().Error().Err(outcome.error()).Str("job_id", job->ID).Msg("Print job failed");
    }
    app::SleepFor(timings().jobPause, stop);
  }
}

}  // namespace printer
