#pragma once

// /api/video/play: a proof video by its cloud id. The local copy in the
// storage folder's day folder is served when there is one (also under a
// derived name); otherwise the cloud file is relayed to the viewer, byte
// ranges included, while a background task saves a copy beside it for as
// long as somebody watches. The copy is written under its partial name
// (base/partial_file.h) and takes the video's name once whole; a partial
// copy that no running download holds is removed when the proof is played
// again.
//
// Cloud files are fetched only over HTTPS (plain HTTP only from a loopback
// address), and a fetch that moves less than 1 KiB/s for 60 s is given up.

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace playback {

void playVideoHandler(net::ResponseWriter& w, net::Request& r);

// The first of N, S_transcode.E, S_combined.E, S_h264.E, S_merged.E (N = S.E)
// that is a non-empty file in the folder; "" when none is.
std::string findLocalFileFlexible(const std::string& folder, const std::string& fileName);

// The number of /api/video/play requests for the proof being handled now.
int viewersOf(const std::string& proofId);

struct CloudPlaybackTimings {
  // After the last viewer left, the copy waits this long for a new one.
  std::chrono::milliseconds viewerGrace{5000};
};
void SetCloudPlaybackTimings(CloudPlaybackTimings timings);

}  // namespace playback
