#pragma once

// /api/video/playback: a proof video file of the storage folder (with byte
// ranges, optionally as a download), or, with a second video, a live
// picture-in-picture that FFmpeg encodes and streams as fragmented MP4 while
// the client watches; one such playback runs at a time.

#include <string>

#include "net/http.h"

namespace playback {

void PlaybackHandler(net::ResponseWriter& w, net::Request& r);

// main and sub: local files of the storage folder, or http(s)/rtsp
// addresses FFmpeg reads itself.
void serveCombinedVideo(net::ResponseWriter& w, net::Request& r, const std::string& main, const std::string& sub);

// Content-Disposition for a download of that name.
std::string attachmentDisposition(const std::string& fileName);

// Ends a running picture-in-picture (the service is stopping).
void stopCombinedPlayback();

}  // namespace playback
