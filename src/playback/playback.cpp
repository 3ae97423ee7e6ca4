#include "playback/playback.h"

#include "api/api.h"
#include "playback/cloud_playback.h"
#include "playback/combine.h"
#include "playback/stream_check.h"
#include "playback/video_playback.h"

namespace playback {

void Init() {
  api::HandleFunc("api/stream/check", checkStreamHandler);
  api::HandleFunc("api/video/combine", combineVideoHandler);
  api::HandleFunc("api/video/play", playVideoHandler);
}

void Stop() {
  stopCombinedPlayback();
  stopCombine();
}

}  // namespace playback
