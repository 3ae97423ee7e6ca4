#pragma once

#include <chrono>

#include "base/error.h"
#include "capture/recorder_settings.h"
#include "models/camera.h"

namespace capture {

// The codec ("hevc" reported as "h265") and picture size of a camera's main
// stream, read with ffprobe: an RTSP camera over TCP within 10 seconds, a
// webcam through its capture device within 5 seconds. The recorder asks it
// when a start does not say what the stream carries.
base::Result<StreamFormat> ProbeMainStreamFormat(const models::Camera& camera);

// Reads ffprobe's "codec,width,height" line.
base::Result<StreamFormat> ParseProbedFormat(std::string_view output);

}  // namespace capture
