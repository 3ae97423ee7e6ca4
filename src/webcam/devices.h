#pragma once

// Capture devices of this machine: the webcams and microphones, the capture
// modes a webcam offers and the one to record with.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/camera.h"
#include "models/webcam_info.h"

namespace webcam {

struct DeviceLists {
  std::vector<models::WebcamInfo> audio;
  std::vector<models::WebcamInfo> video;
};

// ---- The device listings as the DirectShow form of FFmpeg prints them
// ("-list_devices true -f dshow -i dummy", "-list_options true"), kept as
// pure readers of that output. ----

// The video devices; a device followed by an "Alternative name" line takes
// that moniker as its value, any other gets "video=" and its name.
std::vector<models::WebcamInfo> ParseDShowVideoDevices(std::string_view output);
// Audio and video devices, each with "audio=" or "video=" and its name, or
// its moniker.
DeviceLists ParseDShowDevices(std::string_view output);
// The name of the first device marked "(audio)", or "".
std::string ParseDShowDefaultAudio(std::string_view output);
// The modes of "-list_options" lines, duplicates dropped, fps = the target
// (15 when 0 or less) kept within each mode's range.
std::vector<models::CameraCapability> ParseDShowCapabilities(std::string_view output, int targetFps);

// The value a capture opens: "video=" put before a device value that has
// neither that prefix nor a ":".
std::string webcamInputName(std::string_view value);

// The preferred mode within 1920x1080 (range holding the target, then larger
// area, then h264 before mjpeg before others, then the earlier), else the
// smallest; fps kept within its range, isDefault set. An empty list gives an
// empty mode.
models::CameraCapability SelectBestWebcamMode(const std::vector<models::CameraCapability>& modes, int targetFps);

// A mode from a device's format, size and rate range (rates cut to whole
// numbers, fps = the target clamped to them).
models::CameraCapability capabilityOf(std::string format, int width, int height, double minFps, double maxFps,
                                      int targetFps);

// ---- This machine (V4L2 video devices, sound-server sources). ----

// Where the video devices are looked up; tests point them at a tree of
// their own.
struct DeviceRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};
void SetDeviceRoots(DeviceRoots roots);

// The webcams by name and value ("video=<name>").
std::vector<models::WebcamInfo> listVideoDevices();
// The webcams with whether a configured webcam uses each (exists), whether
// it is capturing (isBusy) and its thumbnail address; idle devices have a
// frame captured as their thumbnail on the way (at most 5 seconds in all).
std::vector<models::WebcamInfo> listWebcams();
// Microphones ("audio=<source>") and webcams.
DeviceLists ListMicrophones();
// The first microphone's source name, or "".
std::string getDefaultAudioDevice();
// The capture modes of a webcam device value.
base::Result<std::vector<models::CameraCapability>> ProbeWebcamCapabilities(const std::string& device, int targetFps);

}  // namespace webcam
