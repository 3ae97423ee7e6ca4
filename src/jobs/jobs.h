#pragma once

// The job manager of the scan-driven recording: the event and transcode job
// registries (event_jobs.h, transcode_jobs.h), the recording events
// (recording_events.h), the cut of their clips (clip_extraction.h), the
// recovery and retries after a restart (recovery.h), the retention clean-up
// (retention.h) and the local forms of a proof video (local_outputs.h).

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace jobs {

// The waits and periods of the job manager, as one replaceable set (tests
// shorten them; a benchmark drops the wait for the last segment).
struct JobTimings {
  // Before a cut reads the history, so that the capture has written the
  // segment holding the event's end.
  std::chrono::nanoseconds segmentFlushWait = std::chrono::seconds(11);
  // Before the recovery looks at the jobs of the previous run.
  std::chrono::nanoseconds recoveryDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds firstRetryDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds retryPeriod = std::chrono::minutes(5);
  std::chrono::nanoseconds cleanupPeriod = std::chrono::hours(1);
  // A follower of an upload gives up when, for this long, no upload of the
  // file is queued or running and none is on its way (see recovery.h).
  std::chrono::nanoseconds uploadIdleLimit = std::chrono::minutes(2);
  // How often a follower without news looks at the upload's state.
  std::chrono::nanoseconds uploadPoll = std::chrono::seconds(1);
  // When a job file's journal is folded into the file (job_file.h): once
  // its oldest line is this old, or once it holds this many bytes, and in
  // either case only once it holds as many bytes as the file.
  std::chrono::nanoseconds journalFoldAge = std::chrono::minutes(1);
  uint64_t journalFoldBytes = 1024 * 1024;
};
JobTimings CurrentJobTimings();
void SetJobTimings(JobTimings timings);

// Points both registries at "jobs.json" and "transcode_jobs.json" in the data
// folder and reads them back.
void LoadJobRegistries();

// The start of the job manager, once, by the camera module's start-up before
// any recording can start: the registries are read back and old jobs
// forgotten, the settings write is given the re-arming of the events' time
// limits, the transcode jobs their links, and the clean-up (at once, then
// hourly) and the upload retry (first after 5 seconds, then every 5 minutes)
// start.
void initJobManager();

// Ends the clean-up and retry loops and a recovery still waiting to start,
// and folds the journals into the job files; called by the camera module's
// Stop. Work already started runs on.
void Stop();

// Inside the module: stopped by Stop; the recovery's first wait ends on it.
std::stop_token maintenanceStopToken();

}  // namespace jobs
