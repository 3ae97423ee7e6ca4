#pragma once

// Local video services: the stream check, proof-video playback (local, from
// the cloud with a background copy, and picture-in-picture) and the video
// combine job.

namespace media {

// Registers /api/stream/check, /api/video/combine and /api/video/play.
// /api/video/playback (PlaybackHandler) is registered by camera's route table.
void Init();
// Ends a running picture-in-picture playback and combine job.
void Stop();

}  // namespace media
