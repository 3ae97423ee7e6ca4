#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "capture/recorder_settings.h"
#include "models/camera.h"

namespace capture {

// The codec ("hevc" reported as "h265") and picture size of a camera's main
// stream, read with ffprobe: an RTSP camera over TCP within 10 seconds, a
// webcam through its capture device within 5 seconds. The recorder asks it
// when a start does not say what the stream carries.
base::Result<StreamFormat> ProbeMainStreamFormat(const models::Camera& camera);

// The key-frame interval of the camera's main stream in seconds: the time
// between its first two key frames within 5 seconds of stream (ffprobe, at
// most 15 seconds). A webcam, or a stream that gives fewer than two key
// frames, gives 0; only a failure to run ffprobe is an error.
base::Result<double> CalculateGOP(const models::Camera& camera);

// Whether the stream has an audio track (ffprobe, at most 10 seconds); a
// stream that cannot be probed has none.
bool CheckRTSPAudio(const std::string& url);

// Reads ffprobe's "codec,width,height" line.
base::Result<StreamFormat> ParseProbedFormat(std::string_view output);

}  // namespace capture
