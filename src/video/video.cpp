#include "video/video.h"

#include <stop_token>
#include <vector>

#include "api/route_table.h"
#include "app/stopping.h"
#include "auth/auth.h"
#include "jobs/hooks.h"
#include "video/module_log.h"
#include "video/routes.h"
#include "video/timings.h"
#include "video/transcoder.h"

namespace video {

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("video");
  return logger;
}

namespace {

// A job of the previous run needs the cloud (its record, its source), and
// the device session is being restored at the same time: the job waits for
// the restore, a bounded while, before it is queued. Without a session then
// it keeps its status (no failure of the job) and is queued once a session
// is there: paired, or restored by the next start.
void resumeTranscode(const std::string& proofId) {
  const std::stop_token stopping = app::StoppingToken();
  (void)auth::WaitForSessionRestore(CurrentVideoTimings().sessionRestoreWait, stopping);
  if (!auth::HasDeviceSession()) {
    log().Warn().Str("proofId", proofId).Msg("[transcoder] No device session, interrupted job waits for one");
    if (!auth::WaitForDeviceSession(stopping)) return;
  }
  EnqueueTranscode(proofId);
}

std::vector<api::Route> routeTable() {
  return {
      {"/api/camera/start", api::only({"POST"}, "ERROR", "Only POST method is supported"), startCameraHandler},
      {"/api/camera/stop", api::only({"POST"}, "ERROR", "Only POST method is supported"), stopCameraHandler},
      {"/api/camera/list-active", api::anyMethod(), listActiveRecordersHandler},
      {"/api/location/event/list-active", api::anyMethod(), listActiveEventsHandler},
      {"/api/record/start", api::only({"POST"}, "ERROR", "Only POST method is supported"), recordStartHandler},
      {"/api/record/stop", api::anyMethod(), recordStopHandler},
      {"/api/video/job", api::anyMethod(), videoJobHandler},
      {"/api/video/transfer-cloud", api::only({"POST"}, "ERROR", "Only POST method is supported"),
       transferToCloudHandler},
      {"/api/video/transcode", api::only({"POST"}, "ERROR", "Only POST method is supported"), videoTranscodeHandler},
      {"/api/video/transcode/cancel", api::only({"POST"}, "ERROR", "Only POST method is supported"),
       videoCancelHandler},
      {"/api/video/transcode/remove", api::only({"POST"}, "ERROR", "Only POST method is supported"),
       videoRemoveHandler},
      {"/api/video/edit", api::only({"POST"}, "ERROR", "Only POST method is supported"), videoEditHandler},
      {"/api/video/edit/cancel", api::only({"POST"}, "ERROR", "Only POST method is supported"), videoCancelHandler},
      {"/api/video/transcode/list", api::anyMethod(), listTranscodeJobsHandler},
      {"/api/video/transcode/status", api::anyMethod(), getTranscodeJobStatusHandler},
      {"/api/video/urls", api::only({"POST"}, "ERROR", "Only POST method is supported"), getVideoURLsHandler},
  };
}

}  // namespace

void Init() {
  api::HandleRoutes(routeTable());
  jobs::TranscodeCancelHook = CancelTranscodeJob;
  jobs::TranscodeRequeueHook = [](const std::shared_ptr<models::TranscodeJob>& job) {
    if (job) resumeTranscode(job->proofId);
  };
}

void Stop() { stopTranscoder(); }

}  // namespace video
