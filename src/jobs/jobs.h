#pragma once

// Job registries of the scan-driven recording: event jobs (event_jobs.h) and
// transcode jobs (transcode_jobs.h).

namespace jobs {

// Points both registries at "jobs.json" and "transcode_jobs.json" in the data
// folder and reads them back. Part of the job manager's start, before any
// recording can start.
void LoadJobRegistries();

}  // namespace jobs
