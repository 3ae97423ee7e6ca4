#pragma once

// The waits of the transcoder, the editor and the video routes, as one
// replaceable set (tests shorten them).

#include <chrono>
#include <cstdint>

namespace video {

struct VideoTimings {
  // Before an edit whose sub video is not on the disk yet is tried again,
  // and how long it waits for it in all before it fails.
  std::chrono::nanoseconds subVideoRetryDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds subVideoWaitLimit = std::chrono::minutes(30);
  // Before a job whose hardware encoder failed runs again with libx264.
  std::chrono::nanoseconds softwareRetryDelay = std::chrono::seconds(1);
  // How long a job of the previous run waits for the restore of the device
  // session at start before it is queued (it needs the cloud).
  std::chrono::nanoseconds sessionRestoreWait = std::chrono::seconds(60);
  // How long the edit route waits for the proof's cloud record.
  std::chrono::milliseconds editMetadataWait = std::chrono::seconds(10);
  // A download slower than this many bytes a second for this long ends, so
  // that a dead link cannot hold the only worker.
  int64_t downloadLowSpeedBytes = 1024;
  std::chrono::seconds downloadLowSpeedTime = std::chrono::seconds(60);
};

VideoTimings CurrentVideoTimings();
void SetVideoTimings(VideoTimings timings);

}  // namespace video
