#include "printer/print_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "app/task.h"
#include "base/blocking_queue.h"
#include "base/crypto.h"
#include "platform/free_memory.h"
#include "printer/job_files.h"
#include "printer/route_errors.h"

namespace printer {

namespace {

struct Entry {
  PrintJob job;
  uint64_t seq = 0;  // order of creation
};

// Inline content let go at once from this size on is given back to the
// system.
constexpr size_t kReturnedMemoryFrom = 1024 * 1024;

// The jobs lock guards the table, every job's status, error, update time and
// file paths, the current-job marker and the finished list.
std::shared_mutex jobsMu;
std::unordered_map<std::string, Entry> jobs;
uint64_t nextSeq = 0;
std::deque<std::string> finishedOrder;  // jobs in a final status, oldest first
std::string currentJob;

// Never destroyed: the worker waits on it for as long as the process runs.
base::BlockingQueue<std::string>& printQueue = *new base::BlockingQueue<std::string>(kQueueCapacity);

bool isFinal(const std::string& status) {
  return status == kStatusSuccess || status == kStatusError || status == kStatusRejected || status == kStatusCancelled;
}

// What jobs that finished or left the table let go: their files, deleted
// once the jobs lock is released, and the size of their inline content.
struct LetGo {
  std::vector<std::string> files;
  size_t contentBytes = 0;
};

void releaseContent(PrintRequest& req, LetGo& letGo) {
  letGo.contentBytes += req.Base64.size() + req.Content.size();
  std::string().swap(req.Base64);
  std::string().swap(req.Content);
}

// Sets the status; a job that becomes final lets its inline content go (up
// to kMaxRequestBody each, for every finished job kept) and joins the
// finished list, and the oldest finished jobs beyond the cap leave the
// table.
void setStatusLocked(PrintJob& job, const char* status, std::string error, LetGo& letGo) {
  const bool wasFinal = isFinal(job.Status);
  job.Status = status;
  job.Error = std::move(error);
  job.UpdatedAt = base::Now();
  if (wasFinal || !isFinal(job.Status)) return;
  releaseContent(job.Req, letGo);
  finishedOrder.push_back(job.ID);
  while (finishedOrder.size() > kMaxFinishedJobs) {
    auto it = jobs.find(finishedOrder.front());
    finishedOrder.pop_front();
    if (it == jobs.end()) continue;
    for (const std::string* path : {&it->second.job.LocalPath, &it->second.job.ProcessedPath}) {
      if (isJobFile(*path)) letGo.files.push_back(*path);
    }
    jobs.erase(it);
  }
}

// After the jobs lock: the files go, and so does the memory that large
// content held (the allocator would keep it resident for good).
void finishLettingGo(const LetGo& letGo) {
  for (const std::string& path : letGo.files) removeJobFile(path);
  if (letGo.contentBytes >= kReturnedMemoryFrom) platform::ReturnFreeMemory();
}

void reject(const std::string& id) {
  LetGo letGo;
  {
    std::unique_lock lock(jobsMu);
    auto it = jobs.find(id);
    if (it != jobs.end()) setStatusLocked(it->second.job, kStatusRejected, "Queue is full", letGo);
  }
  finishLettingGo(letGo);
}

void insertLocked(PrintJob job) {
  std::string id = job.ID;
  jobs.insert_or_assign(std::move(id), Entry{std::move(job), nextSeq++});
}

// A job as the listings show it: without its inline content, which the
// jobs still waiting hold and no listing needs ("base64" and "content" read
// empty).
PrintJob listedJob(const PrintJob& job) {
  const PrintRequest& req = job.Req;
  return PrintJob{.ID = job.ID,
                  .Req = PrintRequest{.Description = req.Description,
                                      .Printer = req.Printer,
                                      .Path = req.Path,
                                      .URL = req.URL,
                                      .Base64 = {},
                                      .Content = {},
                                      .Type = req.Type,
                                      .Copies = req.Copies,
                                      .WatermarkURL = req.WatermarkURL,
                                      .UseAuth = req.UseAuth},
                  .Status = job.Status,
                  .Error = job.Error,
                  .CreatedAt = job.CreatedAt,
                  .UpdatedAt = job.UpdatedAt,
                  .BatchID = job.BatchID,
                  .StreamURL = job.StreamURL,
                  .LocalPath = {},
                  .ProcessedPath = {}};
}

std::vector<PrintJob> sortedJobs(const std::vector<const Entry*>& entries) {
  std::vector<const Entry*> ordered = entries;
  std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<PrintJob> result;
  result.reserve(ordered.size());
  for (const Entry* entry : ordered) result.push_back(listedJob(entry->job));
  return result;
}

template <class Fn>
void withJob(const std::string& id, Fn&& fn) {
  std::unique_lock lock(jobsMu);
  auto it = jobs.find(id);
  if (it != jobs.end()) fn(it->second.job);
}

}  // namespace

base::Result<std::string> newJobID() { return base::NewUUID(); }

std::string streamURLFor(const std::string& jobID) { return fmt::format("api/printer/job/stream?id={}", jobID); }

PrintJob newJob(std::string id, PrintRequest req, std::string batchID, std::string streamURL) {
  PrintJob job;
  job.ID = std::move(id);
  job.Req = std::move(req);
  job.Status = kStatusQueued;
  job.CreatedAt = base::Now();
  job.UpdatedAt = job.CreatedAt;
  job.BatchID = std::move(batchID);
  job.StreamURL = std::move(streamURL);
  return job;
}

bool enqueueJob(PrintJob job) {
  const std::string id = job.ID;
  {
    std::unique_lock lock(jobsMu);
    insertLocked(std::move(job));
  }
  if (printQueue.TryPush(id)) return true;
  reject(id);
  return false;
}

void enqueueBatch(std::vector<PrintJob> batch) {
  std::vector<std::string> ids;
  {
    std::unique_lock lock(jobsMu);
    for (PrintJob& job : batch) {
      ids.push_back(job.ID);
      insertLocked(std::move(job));
    }
  }
  app::Go([ids = std::move(ids)] {
    for (const std::string& id : ids) {
      if (!printQueue.TryPush(id)) reject(id);
    }
  });
}

std::optional<PrintJob> findJob(const std::string& id) {
  std::shared_lock lock(jobsMu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  return it->second.job;
}

std::optional<PrintJob> nextJob(std::stop_token stop) {
  for (;;) {
    std::optional<std::string> id = printQueue.Pop(stop);
    if (!id) return std::nullopt;
    std::unique_lock lock(jobsMu);
    auto it = jobs.find(*id);
    if (it == jobs.end() || it->second.job.Status == kStatusCancelled) continue;
    PrintJob& job = it->second.job;
    job.Status = kStatusProcessing;
    job.UpdatedAt = base::Now();
    currentJob = job.ID;
    return job;
  }
}

void finishJob(const std::string& id, const base::Status& outcome) {
  // Listed to every local caller: the log keeps the whole text.
  const std::string error = outcome ? "" : withoutPrivatePaths(outcome.error().message());
  LetGo letGo;
  {
    std::unique_lock lock(jobsMu);
    if (currentJob == id) currentJob.clear();
    auto it = jobs.find(id);
    if (it != jobs.end()) setStatusLocked(it->second.job, outcome ? kStatusSuccess : kStatusError, error, letGo);
  }
  finishLettingGo(letGo);
}

QueueState queueState() {
  QueueState state;
  std::shared_lock lock(jobsMu);
  state.queueLength = printQueue.size();
  state.isProcessing = !currentJob.empty();
  std::vector<const Entry*> entries;
  entries.reserve(jobs.size());
  for (const auto& [id, entry] : jobs) entries.push_back(&entry);
  state.jobs = sortedJobs(entries);
  return state;
}

BatchState batchState(const std::string& batchID) {
  BatchState state;
  for (const char* status :
       {kStatusQueued, kStatusProcessing, kStatusSuccess, kStatusError, kStatusRejected, kStatusCancelled}) {
    state.stats[status] = 0;
  }
  std::shared_lock lock(jobsMu);
  std::vector<const Entry*> entries;
  for (const auto& [id, entry] : jobs) {
    if (entry.job.BatchID != batchID) continue;
    entries.push_back(&entry);
    ++state.stats[entry.job.Status];
  }
  state.jobs = sortedJobs(entries);
  return state;
}

int cancelBatch(const std::string& batchID) {
  int cancelled = 0;
  LetGo letGo;
  {
    std::unique_lock lock(jobsMu);
    std::vector<PrintJob*> batch;
    for (auto& [id, entry] : jobs) {
      if (entry.job.BatchID == batchID && entry.job.Status == kStatusQueued) batch.push_back(&entry.job);
    }
    // Changing statuses may take finished jobs out of the table: not while
    // walking it.
    for (PrintJob* job : batch) {
      setStatusLocked(*job, kStatusCancelled, "", letGo);
      ++cancelled;
    }
  }
  finishLettingGo(letGo);
  return cancelled;
}

void clearQueue() {
  LetGo letGo;
  while (std::optional<std::string> id = printQueue.TryPop()) {
    withJob(*id, [&](PrintJob& job) {
      if (job.Status == kStatusQueued) setStatusLocked(job, kStatusCancelled, "", letGo);
    });
  }
  finishLettingGo(letGo);
}

std::string localPath(const std::string& id) {
  std::shared_lock lock(jobsMu);
  auto it = jobs.find(id);
  return it == jobs.end() ? "" : it->second.job.LocalPath;
}

void setLocalPath(const std::string& id, const std::string& path) {
  withJob(id, [&](PrintJob& job) { job.LocalPath = path; });
}

std::string processedPath(const std::string& id) {
  std::shared_lock lock(jobsMu);
  auto it = jobs.find(id);
  return it == jobs.end() ? "" : it->second.job.ProcessedPath;
}

void setProcessedPath(const std::string& id, const std::string& path) {
  withJob(id, [&](PrintJob& job) { job.ProcessedPath = path; });
}

void releaseInlineContent(const std::string& id) {
  LetGo letGo;
  withJob(id, [&](PrintJob& job) { releaseContent(job.Req, letGo); });
  finishLettingGo(letGo);
}

void resetJobsForTest() {
  while (printQueue.TryPop()) {
  }
  std::unique_lock lock(jobsMu);
  jobs.clear();
  finishedOrder.clear();
  currentJob.clear();
}

}  // namespace printer
