#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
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

// A video capture device: its name (the one FindVideoDevice matches) and its
// capture node.
struct VideoDevice {
  std::string name;
  std::string path;  // "/dev/videoN"
};
// The capture nodes of the machine in node order: nodes whose V4L2
// capabilities offer video capture, or, when a node cannot be opened, the
// primary (index 0) node of each device.
std::vector<VideoDevice> ListVideoDevices(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

// One picture format and size of a capture device with its frame-rate range.
struct VideoMode {
  std::string format;  // "mjpeg", "h264", "yuyv422", ...
  int width = 0;
  int height = 0;
  double minFps = 0;
  double maxFps = 0;
};
// The device's capture modes through the V4L2 format, size and interval
// enumeration; stepwise ranges give their smallest and largest size.
base::Result<std::vector<VideoMode>> ListVideoModes(const std::string& devicePath);
// The FFmpeg name of a V4L2 pixel format ("MJPG" -> "mjpeg").
std::string V4L2FormatName(uint32_t fourcc);

// A sound input of the sound server (PulseAudio, or PipeWire's PulseAudio
// service); monitors of outputs are left out.
struct AudioSource {
  std::string name;         // what "-f pulse -i" opens
  std::string description;  // what people read
};
// Asks "pactl" (JSON listing, else the short one) within the timeout.
base::Result<std::vector<AudioSource>> ListAudioSources(std::chrono::milliseconds timeout);
// "pactl --format=json list sources" and "pactl list short sources".
std::vector<AudioSource> ParsePulseSourcesJSON(std::string_view json);
std::vector<AudioSource> ParsePulseSourcesShort(std::string_view text);

}  // namespace platform
