#pragma once

// Work that a restart interrupted, and uploads that failed: the recovery of
// the previous run's jobs, the resume of an upload and the periodic retry
// pass.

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

// Records the job's clip on the cloud again, queues its upload (straight to
// the upload queue: the file stays after it) and follows it. Nothing for a
// job without a proof id or clip, or one already being resumed.
void resumeProofUpload(const std::shared_ptr<models::ActiveEvent>& job);

// Whether a failed job's upload may be tried again: it is meant for the
// cloud (the save mode is "cloud", or the job moves a local clip there) and
// its clip is whole (a file of the size the cut measured).
bool isRetryableUpload(const models::ActiveEvent& job, bool cloudMode);

// One pass of the upload retry: every failed job that isRetryableUpload is
// resumed in a task of its own.
void retryFailedUploads();

}  // namespace jobs
