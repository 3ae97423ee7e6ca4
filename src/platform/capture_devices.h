#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Capture command lines are built in the device terms of the camera settings
// ("-f dshow -i video=<device name>:audio=<microphone>"); this turns them into
// the ones of this platform:
//   - a video device becomes a "-f v4l2" input of the /dev/videoN node whose
//     name (sysRoot/class/video4linux/videoN/name) matches; "-vcodec mjpeg"
//     among its options becomes "-input_format mjpeg";
//   - a microphone becomes a "-f pulse" input of that PulseAudio source
//     ("default" when it names none), placed right after the video input when
//     the two shared one input, in which case the audio maps of input 0 are
//     pointed at input 1.
// Fails when a named video device is not present.
base::Result<std::vector<std::string>> RewriteCaptureInputs(std::vector<std::string> args,
                                                            const std::string& sysRoot = "/sys");

// The /dev/videoN node of a capture device by its name, or a /dev path given
// as is. Of several nodes of one device the primary (index 0) one is chosen.
base::Result<std::string> FindVideoDevice(const std::string& name, const std::string& sysRoot = "/sys");

}  // namespace platform
