#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/time.h"
#include "models/mode_status.h"

namespace models {

// The health of one stream (main or sub) of one camera.
struct CameraHealthStatus {
  bool isOnline = false;
  bool isBusy = false;       // the device is in use by another program
  std::string videoCodec;    // lower case, "hevc" as "h265"; "browser" for a browser-engine webcam
  std::string rtsp;          // the stream value examined
  int width = 0;
  int height = 0;
  std::string thumbnail;     // data URL of a JPEG picture; never sent
  std::string thumbnailUrl;  // the thumbnail route for this stream
  base::Time thumbnailTime;  // when the picture was taken; zero when there is none
  std::string mac;           // from the ARP table, for an RTSP camera's host
  std::string source;        // "live", "busy", "standby", "working", "disk" or empty
  std::string error;         // why the stream is unreachable

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("isOnline", &CameraHealthStatus::isOnline),
                      field("isBusy", &CameraHealthStatus::isBusy),
                      field("videoCodec", &CameraHealthStatus::videoCodec, kOmitEmpty),
                      field("rtsp", &CameraHealthStatus::rtsp, kOmitEmpty),
                      field("width", &CameraHealthStatus::width, kOmitEmpty),
                      field("height", &CameraHealthStatus::height, kOmitEmpty),
                      field("thumbnailUrl", &CameraHealthStatus::thumbnailUrl),
                      field("thumbnailTime", &CameraHealthStatus::thumbnailTime),
                      field("mac", &CameraHealthStatus::mac, kOmitEmpty),
                      field("source", &CameraHealthStatus::source),
                      field("error", &CameraHealthStatus::error, kOmitEmpty)};
  }
};

// Whether one camera, stored or not yet stored, can be used for proof
// recording, with the state of its streams.
struct CameraHealthResult {
  std::string id;    // the RTSP address, the webcam device or the stored camera's id
  std::string type;  // "rtsp", "webcam", or empty for an id that is not stored
  bool isCompatible = false;
  std::string message;
  std::optional<std::vector<ModeStatus>> activeModes;  // null when nothing captures the source
  std::optional<CameraHealthStatus> main;
  std::optional<CameraHealthStatus> sub;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using R = CameraHealthResult;
    return std::tuple{field("id", &R::id),
                      field("type", &R::type),
                      field("isCompatible", &R::isCompatible),
                      field("message", &R::message, kOmitEmpty),
                      field("activeModes", &R::activeModes),
                      field("main", &R::main, kOmitEmpty),
                      field("sub", &R::sub, kOmitEmpty)};
  }
};

}  // namespace models
