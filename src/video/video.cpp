#include "video/video.h"

#include "jobs/transcode_jobs.h"
#include "video/transcoder.h"

namespace video {

void Init() {
  jobs::TranscodeCancelHook = CancelTranscodeJob;
  jobs::TranscodeRequeueHook = [](const std::shared_ptr<models::TranscodeJob>& job) {
    if (job) EnqueueTranscode(job->proofId);
  };
}

void Stop() { stopTranscoder(); }

}  // namespace video
