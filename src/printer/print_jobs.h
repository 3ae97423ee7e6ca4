#pragma once

// The local print spooler's jobs: the job table under the jobs lock and the
// bounded print queue of job identifiers that the one worker consumes.
// Nothing here is stored; jobs live as long as the process (finished ones up
// to kMaxFinishedJobs, the oldest leaving first, without their inline
// content).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "base/time.h"
#include "net/destinations.h"

namespace printer {

inline constexpr size_t kQueueCapacity = 1000;
inline constexpr size_t kMaxFinishedJobs = 2000;

inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusRejected = "rejected";
inline constexpr const char* kStatusCancelled = "cancelled";

// What is to be printed. The file comes from the first non-empty of Path,
// URL, Base64 and Content.
struct PrintRequest {
  std::string Description;
  std::string Printer;  // empty: the default printer
  std::string Path;     // a local PDF printed in place
  std::string URL;
  std::string Base64;  // optionally with a data-URL head ending in a comma
  std::string Content;
  std::string Type;  // the file's extension, with or without the dot
  api::Int64 Copies = 0;
  std::string WatermarkURL;
  bool UseAuth = false;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using R = PrintRequest;
    return std::tuple{field("description", &R::Description, kOmitEmpty),
                      field("printer", &R::Printer),
                      field("path", &R::Path),
                      field("url", &R::URL),
                      field("base64", &R::Base64),
                      field("content", &R::Content),
                      field("type", &R::Type),
                      field("copies", &R::Copies),
                      field("watermarkUrl", &R::WatermarkURL, kOmitEmpty),
                      field("useAuth", &R::UseAuth, kOmitEmpty)};
  }
};

struct PrintJob {
  std::string ID;
  PrintRequest Req;
  std::string Status;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string BatchID;
  std::string StreamURL;
  std::string LocalPath;      // the prepared file, once there is one
  std::string ProcessedPath;  // the file that is printed, once there is one
  // Where the download of Req.URL may go, by who gave the address: a local
  // caller's never to this computer, the order service's only to the
  // internet. Not written to JSON.
  net::Destinations URLDestinations = net::Destinations::NotLocal;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("id", &PrintJob::ID),
                      field("request", &PrintJob::Req),
                      field("status", &PrintJob::Status),
                      field("error", &PrintJob::Error, kOmitEmpty),
                      field("createdAt", &PrintJob::CreatedAt),
                      field("updatedAt", &PrintJob::UpdatedAt),
                      field("batchId", &PrintJob::BatchID, kOmitEmpty),
                      field("streamUrl", &PrintJob::StreamURL, kOmitEmpty)};
  }
};

// A random version 4 UUID.
base::Result<std::string> newJobID();
// "api/printer/job/stream?id=<id>".
std::string streamURLFor(const std::string& jobID);

// A "queued" job made now.
PrintJob newJob(std::string id, PrintRequest req, std::string batchID = "", std::string streamURL = "");

// Puts the job into the table and offers its identifier to the print queue
// without waiting. False when the queue is full: the job is then "rejected"
// with "Queue is full".
bool enqueueJob(PrintJob job);

// A batch: every job goes into the table at once, then a task offers their
// identifiers in order; each one the full queue refuses is "rejected".
void enqueueBatch(std::vector<PrintJob> jobs);

std::optional<PrintJob> findJob(const std::string& id);

// The worker's side. nextJob waits for the next identifier and marks its
// job "processing" and current, passing over identifiers whose job is gone
// or "cancelled"; none once the stop is requested. finishJob ends the job
// as "success" or as "error" with the failure's text.
std::optional<PrintJob> nextJob(std::stop_token stop);
void finishJob(const std::string& id, const base::Status& outcome);

// The listings: every job, or a batch's, without inline content (their
// requests' "base64" and "content" are empty).
struct QueueState {
  size_t queueLength = 0;
  bool isProcessing = false;
  std::vector<PrintJob> jobs;  // oldest first
};
QueueState queueState();

struct BatchState {
  std::vector<PrintJob> jobs;
  std::map<std::string, int64_t> stats;  // every status, 0 when none
};
BatchState batchState(const std::string& batchID);
// Cancels the batch's "queued" jobs; gives how many.
int cancelBatch(const std::string& batchID);
// Takes every waiting identifier out of the queue and cancels those jobs.
void clearQueue();

// Files of a job, read and set under the jobs lock.
std::string localPath(const std::string& id);
void setLocalPath(const std::string& id, const std::string& path);
std::string processedPath(const std::string& id);
void setProcessedPath(const std::string& id, const std::string& path);
// Frees the inline file content of the job's request once its file is on
// disk; the request then shows empty "base64" and "content".
void releaseInlineContent(const std::string& id);

// Forgets every job and empties the queue (tests).
void resetJobsForTest();

}  // namespace printer
