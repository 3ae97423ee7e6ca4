#pragma once

// The job manager of the scan-driven recording: the event and transcode job
// registries (event_jobs.h, transcode_jobs.h), the recording events
// (recording_events.h) and the cut of their clips (clip_extraction.h).

namespace jobs {

// Points both registries at "jobs.json" and "transcode_jobs.json" in the data
// folder and reads them back.
void LoadJobRegistries();

// The start of the job manager, once, by the camera module's start-up before
// any recording can start: the registries are read back, the settings write
// is given the re-arming of the events' time limits, and the periodic upkeep
// of the jobs starts.
void initJobManager();

}  // namespace jobs
