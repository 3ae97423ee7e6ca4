#include "media/media.h"

#include "api/api.h"
#include "media/cloud_playback.h"
#include "media/combine.h"
#include "media/playback.h"
#include "media/stream_check.h"

namespace media {

void Init() {
  api::HandleFunc("api/stream/check", checkStreamHandler);
  api::HandleFunc("api/video/combine", combineVideoHandler);
  api::HandleFunc("api/video/play", playVideoHandler);
}

void Stop() {
  stopCombinedPlayback();
  stopCombine();
}

}  // namespace media
