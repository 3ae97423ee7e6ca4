/*
 * Wires the playback module to the router: four routes, each taking any method, and a stop that
 * ends the picture-in-picture playback before the combine job.
 */
#include "playback/playback.h"

#include "api/route_table.h"
#include "playback/cloud_playback.h"
#include "playback/combine.h"
#include "playback/stream_check.h"
#include "playback/video_playback.h"

namespace playback {

void Init() {
  api::HandleRoutes({
      {"/api/stream/check", api::anyMethod(), checkStreamHandler},
      {"/api/video/combine", api::anyMethod(), combineVideoHandler},
      {"/api/video/play", api::anyMethod(), playVideoHandler},
      {"/api/video/playback", api::anyMethod(), PlaybackHandler},
  });
}

void Stop() {
  stopCombinedPlayback();
  stopCombine();
}

}  // namespace playback
