#pragma once

// The registry of transcode jobs: one per proof video being transcoded,
// edited or moved between the disk and the cloud, keyed by its proof id, kept
// in "transcode_jobs.json" in the data folder and pushed to every hub client
// as "video/transcode/job/update" and "video/transcode/job/remove".
//
// Records are shared with the transcoder, which changes them only through
// ChangeTranscodeJob; nothing is written or sent while the registry's lock is
// held. A change that is written is durable before it is sent: its line is
// in "transcode_jobs.journal" on the disk (job_file.h), and a task writes
// "transcode_jobs.json" after.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/transcode_job.h"

namespace jobs {

// Enters the job (replacing any), marks it updated and sent now, makes it
// durable and sends it.
void AddTranscodeJob(std::shared_ptr<models::TranscodeJob> job);

// Sets the status (and progress and remaining seconds when progress is 0 or
// more, the error when it is not empty). A change of status or error is sent
// and written, and a move to "SUCCESS", "ERROR", "UPLOADED" or "TRANSCODED"
// ends the job (end time, duration). Progress and remaining seconds alone are
// sent at most every 2 seconds, at 0 and 100 at once; progress is written only
// when it reaches 0 or 100. A report of a pass whose stop was asked is
// dropped, checked under the registry's lock: a canceller that asks the stop
// before it marks the job is never written over.
void UpdateTranscodeJobStatus(const std::string& proofId, const std::string& status, int progress, int remainingSeconds,
                              const std::string& error, std::stop_token stop = {});

// The shared records with fresh links, the most recently updated first.
std::vector<std::shared_ptr<models::TranscodeJob>> GetAllTranscodeJobs();
// The shared record with fresh links, or null.
std::shared_ptr<models::TranscodeJob> GetTranscodeJob(const std::string& proofId);
// Copies taken under the lock, for callers that only read (links as they are).
std::vector<models::TranscodeJob> CopyAllTranscodeJobs();
std::optional<models::TranscodeJob> CopyTranscodeJob(const std::string& proofId);

// Runs change on the job under the registry's write lock; nothing is written
// or sent. False when the registry has no such job.
bool ChangeTranscodeJob(const std::string& proofId, const std::function<void(models::TranscodeJob&)>& change);

// Runs change on the job under the registry's write lock, first entering
// fresh as the proof's job when the registry has none (change is then told
// entered). Nothing is written or sent.
void ChangeOrEnterTranscodeJob(std::shared_ptr<models::TranscodeJob> fresh,
                               const std::function<void(models::TranscodeJob& job, bool entered)>& change);

// Cancels the job, takes it out, makes that durable and sends
// "video/transcode/job/remove" (also for an id the registry does not hold).
void RemoveTranscodeJob(const std::string& proofId);

// Takes out, under the registry's write lock, every job for which remove is
// true (nothing is cancelled or sent), and journals the removals when any
// was taken; returns how many.
size_t RemoveTranscodeJobsIf(const std::function<bool(const models::TranscodeJob&)>& remove);

// Refreshes the job's links and sends it; nothing for null.
void broadcastTranscodeJobUpdate(const std::shared_ptr<models::TranscodeJob>& job);

// Makes every change made so far durable in "transcode_jobs.journal"
// before returning (see persistJobs); a failure is logged and the changes
// are written by the next call that can.
void persistTranscodeJobs();
// Writes the whole registry to "transcode_jobs.json" (each job's text made
// again only when the job changed); returns once the file holds every
// change made before the call. The changes are in the journal first. For
// the end of the process: a change is made durable by persistTranscodeJobs.
void saveTranscodeJobs();
// Returns once every write asked for so far has ended.
void flushTranscodeJobs();
// Sets where "transcode_jobs.json" lies and replaces the registry with its
// content and the lines of "transcode_jobs.journal" laid over it (see
// loadJobs); a job never sent keeps its start time as its update time.
void loadTranscodeJobs(const std::string& path);

}  // namespace jobs
