#include "video/video.h"

#include "jobs/hooks.h"
#include "video/module_log.h"
#include "video/transcoder.h"

namespace video {

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("video");
  return logger;
}

void Init() {
  jobs::TranscodeCancelHook = CancelTranscodeJob;
  jobs::TranscodeRequeueHook = [](const std::shared_ptr<models::TranscodeJob>& job) {
    if (job) EnqueueTranscode(job->proofId);
  };
}

void Stop() { stopTranscoder(); }

}  // namespace video
