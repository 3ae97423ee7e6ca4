#pragma once

// Work that a restart interrupted, and uploads that failed: the recovery of
// the previous run's jobs, the resume of an upload and the periodic retry
// pass.

#include <cstddef>
#include <memory>
#include <string>

#include "models/active_event.h"

namespace jobs {

// Once per start, as the registries are read back and before anything is
// served: the recordings of the previous run that the end of the process
// cut off turn "EXTRACTING", so that no request or client ever sees them
// as recording. One without an end ends where its camera's video ends
// (historyEndFor), not at this start; one the next order had ended keeps
// that end. The ends are on the disk when it returns.
void SalvageInterruptedRecordings();

// Once per start, in a task of its own, after JobTimings::recoveryDelay:
// the recordings salvaged at the start are cut, interrupted cuts are run
// again, interrupted and failed uploads resumed, interrupted transcode jobs
// queued again. A recording still found running (not salvaged) is
// salvaged then.
void RecoverJobs();

// How many uploads are resumed at once. A resume records the job's clip on
// the cloud again (one request), queues its upload (straight to the upload
// queue: the file stays after it) and hands it to a follower that holds no
// thread of its own (followUploadStatus); the others wait their turn in a
// line, not each in a thread. So many failed jobs never send the cloud more
// than this many requests at once, and an upload that waits behind others
// in the upload queue does not hold up the resumes after it. A new order's
// registration has a client and requests of its own, never in this line.
inline constexpr size_t kUploadRetriesAtOnce = 4;

// The lines a retry of a failed upload writes to the journal at most:
// "UPLOADING" at 0 and at 100, then "SUCCESS" (or a new "ERROR").
inline constexpr size_t kUploadRetryLines = 3;

// Whether a failed job's upload may be tried again: it is meant for the
// cloud (the save mode is "cloud", or the job moves a local clip there) and
// its clip is whole (a file of the size the cut measured).
bool isRetryableUpload(const models::ActiveEvent& job, bool cloudMode);

// One pass of the upload retry: every failed job that isRetryableUpload is
// queued for its resume (see kUploadRetriesAtOnce), unless one is queued or
// under way. A retry changes no order being recorded, so it must not use
// the journal's reserve: it holds room of its own for its lines beyond it
// (kUploadRetryLines, JournalRoomHold) from before its first change until
// its upload has ended, and while that room cannot be had (a full data
// disk) the failed jobs are left as they are until a later pass, which is
// logged once per pass. The recovery's resume of failed jobs follows the
// same rule; that of uploads the end of the process interrupted does not.
void retryFailedUploads();

}  // namespace jobs
