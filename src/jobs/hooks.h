#pragma once

// What the job registries reach outside them. Written once during start-up,
// before any job is added or recovered, then only read; an empty hook is
// skipped. None is called with a registry lock held.

#include <functional>
#include <memory>
#include <string>

#include "models/transcode_job.h"

namespace jobs {

// Cancels the job's running work; installed by the transcoder's Init. Called
// by the removal of a transcode job, in the remover's task.
inline std::function<void(const std::string& proofId)> TranscodeCancelHook;

// Queues a job of the previous run again; installed by the transcoder's Init.
// Called by the recovery after a start, in its task.
inline std::function<void(const std::shared_ptr<models::TranscodeJob>& job)> TranscodeRequeueHook;

// Fills the job's playback links (they read the disk and may ask the cloud):
// reads the job through CopyTranscodeJob and stores the links through
// ChangeTranscodeJob. Installed by initJobManager (the local outputs know
// where outputs lie); called by the registry when a job is added or listed,
// in the caller's task.
inline std::function<void(const std::string& proofId)> TranscodeLinksHook;

}  // namespace jobs
