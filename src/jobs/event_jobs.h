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
// a task writes "jobs.json" after. A job whose change cannot be stored (a
// full disk) is not sent, nor its later changes, until a commit stores it
// (tried again every few seconds): clients never see an end that a restart
// would not find.
//
// The journal keeps room in reserve (job_journal.h) for the ends and later
// changes of the orders already announced; the jobs of a new recording are
// stored only while that reserve can be renewed after them
// (persistRecordingStarts), so that a full disk refuses new orders before
// it can lose the end of a running one. Work that changes no announced
// order (the retry of a failed upload) holds room of its own beyond the
// reserve for its lines (JournalRoomHold), so that it never takes the
// reserve either.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/active_event.h"

namespace jobs {

// The room one line of "jobs.journal" is counted at: a line holds under
// 1 KiB with the usual paths and error texts.
inline constexpr uint64_t kJournalLineBytes = 2 * 1024;
// The room "jobs.journal" keeps in reserve: what the orders running when the
// disk fills up need to store their ends and every change until their cuts
// end. A board holds at most 10 stations of at most 2 cameras, one running
// event each. From its end to its cut's end an event writes up to about 10
// lines: the end, "EXTRACTING", an end capped to the time limit, the clip's
// path, its size and hash, "UPLOADING" at 0 and 100, "SUCCESS" and the
// upload's mark; 12 are counted. 480 KiB in all.
inline constexpr uint64_t kJobsJournalReserve = 10 * 2 * 12 * kJournalLineBytes;

// Enters the record under its proof id (replacing any), makes it durable and
// sends the job.
void AddJob(std::shared_ptr<models::ActiveEvent> job);
// AddJob in two halves, for callers that must enter the job while holding a
// lock of their own and publish it after releasing that lock. PublishJob
// makes every change so far durable (persistJobs) and then sends the job.
void EnterJob(std::shared_ptr<models::ActiveEvent> job);
void PublishJob(const std::string& proofId);
// EnterJob for the job of a new recording: it reaches the journal (and then
// the file) only through persistRecordingStarts, whatever else is stored
// meanwhile.
void EnterRecordingJob(std::shared_ptr<models::ActiveEvent> job);
// Sends the job as it is now, without writing anything (the caller made it
// durable); nothing when the registry has no such job or a change of it
// waits to be stored.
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
// Takes jobs entered by EnterRecordingJob back out: one that never reached
// the journal leaves no line, the removal of any other is journaled; then
// stores every other change made so far.
void TakeBackRecordingJobs(const std::vector<std::string>& proofIds);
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
// persistJobs for the start of new recordings, their jobs included, but only
// while the journal's reserve can be renewed after them; otherwise nothing
// is written and it fails (IsNotStored) with "jobs.journal could not be
// written: No space left on device". persistJobs may use the reserve.
base::Status persistRecordingStarts();
// Whether persistRecordingStarts could store the start of a recording on
// that many cameras now (each camera's new job and the end of the event it
// overlaps), without writing anything: the room it would take beyond the
// reserve is allocated for it, or the same error returned. For refusing an
// order before anything of it is made.
base::Status checkRoomForRecordingStarts(size_t cameras);

// Room held in "jobs.journal" beyond its reserve for the lines of work that
// changes no announced order, from before its first change until the hold
// is dropped: its lines then find that room on a disk that filled up
// meanwhile, and leave the reserve to the orders. Movable, released once.
class JournalRoomHold {
 public:
  JournalRoomHold() = default;
  JournalRoomHold(JournalRoomHold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  JournalRoomHold& operator=(JournalRoomHold&& other) noexcept;
  ~JournalRoomHold() { release(); }

 private:
  friend base::Result<JournalRoomHold> HoldJournalRoom(size_t lines);
  explicit JournalRoomHold(uint64_t bytes) : bytes_(bytes) {}
  void release();
  uint64_t bytes_ = 0;
};
// Holds room for that many lines; fails (IsNotStored) when the disk cannot
// give it, holding nothing.
base::Result<JournalRoomHold> HoldJournalRoom(size_t lines);
// Whether HoldJournalRoom could hold room for that many lines now; the room
// it found stays allocated for the next hold or append.
base::Status checkJournalRoom(size_t lines);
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
