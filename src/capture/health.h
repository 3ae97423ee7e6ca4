#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "models/camera.h"
#include "models/camera_health.h"

namespace capture {

// Whether one stream of a camera can be reached, whether its device is busy,
// what it delivers and a recent picture of it. Every FFmpeg run has a
// deadline; none runs under the store lock, so callers must not hold it
// (a learned MAC address is saved under it).

// role: "main" or "sub" (the sub stream falls back to the main one). Never
// fails: errors go into the record.
models::CameraHealthStatus GetCameraHealth(const models::Camera& camera, const std::string& role);

// One frame of a camera's stream, for the health check.
struct ThumbnailCapture {
  std::string jpeg;    // empty when there is no picture
  bool busy = false;   // the device is held by another program
  bool fresh = false;  // captured now (not the stored picture)
  std::string codec;
  int width = 0;
  int height = 0;
  base::Time time;     // when the picture was taken
  std::string error;   // "<message>||<FFmpeg's error output>"; empty without error
};
ThumbnailCapture captureThumbnailData(const std::string& cameraType, const std::string& source);

// A small frame of a webcam for the device list.
struct WebcamThumbnail {
  std::string dataURL;
  bool busy = false;
  std::string error;
};
WebcamThumbnail captureWebcamThumbnail(const std::string& device);

// The MAC address of an IPv4 neighbour from the kernel's ARP cache, written
// "00-1b-2c-3d-4e-5f".
base::Result<std::string> FindMACByIP(const std::string& ip, const std::string& arpTable = "/proc/net/arp");
// "0:1B:2c:3d:4e:5f" → "00-1b-2c-3d-4e-5f"; empty for text that is no MAC.
std::string normalizeMAC(const std::string& text);
// Stores the address on the camera unless it has one already.
void updateCameraMAC(const std::string& cameraID, const std::string& mac);

}  // namespace capture
