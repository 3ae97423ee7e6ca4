/*
 * Builds the file a job prints from: either the job's own file as it is, or that file with a
 * watermark page, rendered from the job's watermark address, stamped on top. ensureProcessedFile
 * serialises builds per job ID through processLocks. buildLocked then first reuses a recorded
 * processed path that still exists on disk, so a second caller waiting on the lock takes the first
 * caller's result. The rendered page is a scratch file deleted on every exit path, and the merged
 * PDF is written under a partial name and committed before its path is recorded.
 */
#include "printer/processed_file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/partial_file.h"
#include "net/url.h"
#include "printer/job_files.h"
#include "printer/job_locks.h"
#include "printer/module_log.h"
#include "printer/origins.h"
#include "printer/pdf_stamp.h"
#include "printer/print_jobs.h"
#include "printer/renderer.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

// Builds of processed files, one per job at a time. Never the lock of the
// job's own file: the watermark page asks for that file during the build.
KeyedLocks processLocks;

// An empty path counts as missing without calling stat.
bool fileExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Removes the rendered watermark page however the build ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Result<std::string> buildLocked(const std::string& jobID, std::chrono::steady_clock::time_point started) {
  if (const std::string cached = processedPath(jobID); fileExists(cached)) {
    moduleLog().Info().Str("job_id", jobID).Str("path", cached).Msg("Serving final PDF from cache");
    return cached;
  }
  auto own = prepareJobFile(jobID);
  if (!own) return own;
  const std::optional<PrintJob> job = findJob(jobID);
  if (!job) return base::Fail("job not found");
  // Without a watermark the job's own file is the processed file, and recording it lets the next
  // call return at the cached check.
  if (job->Req.WatermarkURL.empty()) {
    setProcessedPath(jobID, *own);
    return own;
  }

  auto folder = jobFilesDir();
  if (!folder) return std::unexpected(folder.error());
  auto uuid = base::NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  auto rendered = createJobFile(fmt::format("wm_{}_{}.pdf", jobID, uuid->substr(0, 8)));
  if (!rendered) return base::FailWrap("failed to render watermark", rendered.error());
  // Declared right after the file is created, so the rendered page is unlinked on every return
  // below, including a failed render or merge.
  const RemoveOnExit removeRendered{*rendered};

  const PageSizeText size = labelPageSize(*own);
  moduleLog().Info().Str("job_id", jobID).Msg("Rendering watermark for cache");
  const std::string local = localFileURL(jobID);
  const std::string& address = job->Req.WatermarkURL;
  // Example: address "page.html?a=1" and job 7 give "page.html?a=1&jobId=7&localPdfUrl=" followed
  // by the escaped local address. Without a '?' in the address, the joiner is '?' instead.
  const std::string page = fmt::format("{}{}jobId={}&localPdfUrl={}", address,
                                       address.find('?') == std::string::npos ? "?" : "&", net::QueryEscape(jobID),
                                       net::QueryEscape(local));
  const auto renderStart = std::chrono::steady_clock::now();
  if (auto done = renderUrlToPdf(page, job->Req.UseAuth, *rendered, size, LocalFile{local, *own}); !done) {
    return base::FailWrap("failed to render watermark", done.error());
  }
  moduleLog()
      .Info()
      .Str("job_id", jobID)
      .Str("wm_path", *rendered)
      .Dur("duration", std::chrono::steady_clock::now() - renderStart)
      .Msg("Watermark rendering finished");

  // Stamped under its partial name: the processed file is only ever the
  // whole one, so a failed or killed build leaves the next caller to build
  // it again.
  const std::string merged = (fs::path(*folder) / fmt::format("job_proc_{}.pdf", jobID)).string();
  auto aside = base::PartialFile::Beside(merged);
  if (!aside) return base::FailWrap("failed to merge watermark", aside.error());
  if (auto stamped = mergePdfFiles(*own, *rendered, aside->path(), true); !stamped) {
    return base::FailWrap("failed to merge watermark", stamped.error());
  }
  if (auto named = aside->Commit(0600); !named) return base::FailWrap("failed to merge watermark", named.error());
  setProcessedPath(jobID, merged);
  moduleLog()
      .Info()
      .Str("job_id", jobID)
      .Str("base_file", *own)
      .Str("merged_path", merged)
      .Dur("total_duration", std::chrono::steady_clock::now() - started)
      .Msg("Processing completed (Download + Watermark)");
  return merged;
}

}  // namespace

std::string localFileURL(const std::string& jobID) {
  return fmt::format("http://localhost:1984/api/printer/job/stream?id={}&original=true", jobID);
}

base::Result<std::string> ensureProcessedFile(const std::string& jobID) {
  // Taken before the lock is waited for, so the logged total includes any time spent waiting
  // behind another build of the same job.
  const auto started = std::chrono::steady_clock::now();
  const KeyedLocks::Hold hold = processLocks.Lock(jobID);
  return buildLocked(jobID, started);
}

}  // namespace printer
