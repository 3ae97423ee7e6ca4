#pragma once

// The registry of event jobs: one per recording event of one camera, keyed by
// its proof id, kept in "jobs.json" in the data folder and pushed to every
// hub client as "location/event/job/update".
//
// Records are shared: the registry and the running-event table hold the same
// record. Every change of a field happens under the registry's lock (through
// ChangeJob or the setters below); nothing is written to the file or sent to
// clients while that lock is held.
//
// A change that is written is durable before it is sent: its line is in
// "jobs.journal" on the disk (job_file.h) when the job reaches clients, and
// a task writes "jobs.json" after.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/active_event.h"

namespace jobs {

// Enters the record under its proof id (replacing any), makes it durable and
// sends the job.
void AddJob(std::shared_ptr<models::ActiveEvent> job);
// AddJob in two halves, for callers that must enter the job while holding a
// lock of their own and publish it after releasing that lock. PublishJob
// makes every change so far durable (persistJobs) and then sends the job.
void EnterJob(std::shared_ptr<models::ActiveEvent> job);
void PublishJob(const std::string& proofId);
// Sends the job as it is now, without writing anything (the caller made it
// durable); nothing when the registry has no such job.
void SendJob(const std::string& proofId);

// Sets the status (and the progress when it is 0 or more, the error when it is
// not empty). The job is sent when its status or error changed, when its
// progress reached 0 or 100, or when its progress changed and the last send
// is at least 2 seconds old; it is written (persistJobs, before it is sent)
// when its status or error changed or its progress reached 0 or 100.
void UpdateJobStatus(const std::string& proofId, const std::string& status, int progress, const std::string& error);
// Each makes the change durable, sends the job when it exists and has the
// file written in every case.
void SetJobFilePath(const std::string& proofId, const std::string& path);
void SetJobMetadata(const std::string& proofId, int64_t fileSize, double durationSeconds);
void SetJobXXHash(const std::string& proofId, const std::string& hash);

// The shared records, in no fixed order; change them only through ChangeJob.
std::vector<std::shared_ptr<models::ActiveEvent>> GetAllJobs();
// The shared record, or null when the registry has no such job.
std::shared_ptr<models::ActiveEvent> GetJob(const std::string& proofId);
// Copies taken under the lock, for callers that only read.
std::vector<models::ActiveEvent> CopyAllJobs();
std::optional<models::ActiveEvent> CopyJob(const std::string& proofId);
// A copy of a shared record (in the registry or not) taken under the lock.
models::ActiveEvent CopyOf(const models::ActiveEvent& job);
// Whether any job, whatever its status or station, is for this code.
bool HasJobWithCode(const std::string& code);

// Runs change on the record under the registry's write lock; nothing is
// written or sent. The record need not be in the registry (a running event
// that the registry shares).
void ChangeJob(models::ActiveEvent& job, const std::function<void(models::ActiveEvent&)>& change);
// The same by proof id; false when the registry has no such job.
bool ChangeJob(const std::string& proofId, const std::function<void(models::ActiveEvent&)>& change);
// Takes the jobs out of the registry and journals their removal at once.
void RemoveJobs(const std::vector<std::string>& proofIds);
// Takes out, under the registry's write lock, every job for which remove is
// true, and journals the removals when any was taken; returns how many.
// Nothing is sent.
size_t RemoveJobsIf(const std::function<bool(const models::ActiveEvent&)>& remove);

// Makes every change made so far durable before returning: one line per
// changed job appended to "jobs.journal" and flushed to the disk, a cost
// that does not grow with the number of jobs held. The journal is folded
// into "jobs.json" later (job_file.h). Fails (IsNotStored) when the journal
// cannot be written, a full disk say; the changes are then written by the
// next call that can.
base::Status persistJobs();
// Whether the error is that of changes that could not be made durable (the
// journal could not be written: a full disk, say).
bool IsNotStored(const base::Error& error);
// Writes the whole registry to "jobs.json" (each job's text is made again
// only when the job changed since the last write); returns once the file
// holds every change made before the call. The changes are in the journal
// first. For the end of the process: a change is made durable by
// persistJobs.
void saveJobs();
// Returns once "jobs.json" holds every change whose write was asked for so
// far (written at once or by a task); writes nothing when none is due.
void flushJobs();
// Sets where "jobs.json" lies and replaces the registry with its content
// and, over it, the lines of "jobs.journal" beside it (the changes a crash
// kept from the file); a journal that held lines is written into the file
// at once.
void loadJobs(const std::string& path);

}  // namespace jobs
