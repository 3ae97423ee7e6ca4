#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/time.h"

namespace models {

// "rtsp" (an IP camera reached by RTSP addresses) or "webcam" (a local
// capture device).
using CameraType = std::string;
inline constexpr std::string_view kCameraTypeRTSP = "rtsp";
inline constexpr std::string_view kCameraTypeWebcam = "webcam";

// One vertex of a region, as fractions or pixels of the picture.
struct Point {
  double x = 0;
  double y = 0;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("x", &Point::x), api::field("y", &Point::y)};
  }
};

// A region of interest in a camera's picture; a station names one region of
// its QR camera as the place where codes count.
struct ROI {
  std::string id;
  std::string name;
  std::string type;
  api::NullableList<Point> points;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &ROI::id), api::field("name", &ROI::name), api::field("type", &ROI::type),
                      api::field("points", &ROI::points)};
  }
};

// One capture mode of a webcam as the device probe reports it.
struct CameraCapability {
  std::string format;  // the device's pixel format name, or "mjpeg"
  int64_t width = 0;
  int64_t height = 0;
  int64_t minFps = 0;
  int64_t maxFps = 0;
  int64_t fps = 0;  // the rate used for capture
  bool isDefault = false;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("format", &CameraCapability::format),
                      api::field("width", &CameraCapability::width),
                      api::field("height", &CameraCapability::height),
                      api::field("minFps", &CameraCapability::minFps),
                      api::field("maxFps", &CameraCapability::maxFps),
                      api::field("fps", &CameraCapability::fps),
                      api::field("isDefault", &CameraCapability::isDefault)};
  }
};

// One configured camera.
struct Camera {
  std::string id;  // "cam_<n>", never changed after creation
  std::string name;
  CameraType type;
  std::string mainstream;  // RTSP address, or the capture device of a webcam
  std::string substream;
  bool audio = false;
  std::string thumbnailUrl;   // reply only
  std::string webrtcUrl;      // reply only
  std::string webrtcMainUrl;  // reply only
  api::NullableList<ROI> rois;  // null when never given (stored as the text null)
  base::Time createdAt;
  base::Time updatedAt;
  bool inUse = false;                        // reply only
  std::vector<std::string> usedInLocations;  // reply only
  double gopSeconds = 0;
  int64_t qrWidth = 0;
  std::string scanMode;  // "qr", "barcode", "none"; anything else reads every kind
  api::NullableList<CameraCapability> capabilities;
  std::optional<CameraCapability> selectedCapability;
  int64_t targetFps = 0;
  std::string mac;
  std::string serialNumber;
  std::string customInputArgs;
  std::string customOutputArgs;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("id", &Camera::id),
                      field("name", &Camera::name),
                      field("type", &Camera::type),
                      field("mainstream", &Camera::mainstream),
                      field("substream", &Camera::substream),
                      field("audio", &Camera::audio),
                      field("thumbnailUrl", &Camera::thumbnailUrl, kOmitEmpty),
                      field("webrtcUrl", &Camera::webrtcUrl, kOmitEmpty),
                      field("webrtcMainUrl", &Camera::webrtcMainUrl, kOmitEmpty),
                      field("rois", &Camera::rois, kOmitEmpty),
                      field("createdAt", &Camera::createdAt),
                      field("updatedAt", &Camera::updatedAt),
                      field("inUse", &Camera::inUse),
                      field("usedInLocations", &Camera::usedInLocations, kOmitEmpty),
                      field("gopSeconds", &Camera::gopSeconds, kOmitEmpty),
                      field("qrWidth", &Camera::qrWidth),
                      field("scanMode", &Camera::scanMode),
                      field("capabilities", &Camera::capabilities, kOmitEmpty),
                      field("selectedCapability", &Camera::selectedCapability, kOmitEmpty),
                      field("targetFps", &Camera::targetFps),
                      field("mac", &Camera::mac),
                      field("serialNumber", &Camera::serialNumber),
                      field("customInputArgs", &Camera::customInputArgs),
                      field("customOutputArgs", &Camera::customOutputArgs)};
  }
};

// Empties the fields that only replies carry, so that what a client sent in
// them is never kept.
void ClearReplyOnlyFields(Camera& camera);

}  // namespace models
