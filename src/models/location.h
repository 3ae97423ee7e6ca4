/*
 * Declares a packing station record, the camera previews a station's reply carries, and the names
 * of the video types. A Location refers to cameras only by id, through cameraIds, primaryCameraId,
 * qrcodeCameraId and audioSourceId, and to one ROI through qrcodeRoiId. Previews and
 * runtimeActiveModes are reply-only and are emptied by ClearReplyOnlyFields. In each jsonFields,
 * every key is spelt like its member.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/time.h"
#include "models/camera.h"

namespace models {

// The kind of proof video a station records.
using VideoType = std::string;
// VideoType is a plain string, so the type itself does not reject a value outside these three.
inline constexpr std::string_view kVideoTypePacking = "packing";
inline constexpr std::string_view kVideoTypeUnboxing = "unboxing";
inline constexpr std::string_view kVideoTypeOther = "other";

// One camera as a station's reply shows it.
struct CameraPreview {
  // Holds cameraId rather than a Camera, plus copies of the type and scanMode that Camera also
  // carries.
  std::string cameraId;
  CameraType type;
  std::string scanMode;
  std::string webrtc;
  // webrtcMain is the only CameraPreview entry flagged kOmitEmpty.
  std::string webrtcMain;
  std::string thumbnailUrl;
  bool isPrimary = false;

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("cameraId", &CameraPreview::cameraId),
                      field("type", &CameraPreview::type),
                      field("scanMode", &CameraPreview::scanMode),
                      field("webrtc", &CameraPreview::webrtc),
                      field("webrtcMain", &CameraPreview::webrtcMain, api::kOmitEmpty),
                      field("thumbnailUrl", &CameraPreview::thumbnailUrl),
                      field("isPrimary", &CameraPreview::isPrimary)};
  }
};

// One packing station.
struct Location {
  std::string id;
  std::string name;
  bool isActive = false;
  // A NullableList, so it can stay null rather than empty. Nothing in this record ties
  // primaryCameraId or qrcodeCameraId to this list.
  api::NullableList<std::string> cameraIds;  // null when never given
  std::string primaryCameraId;
  std::string barcodeDeviceId;  // the scanner's port name or device key
  std::string startSound;
  std::string endSound;
  std::string audioDevice;
  std::string audioSourceId;  // a camera id, or "audio=<device>"
  std::string employee;
  VideoType videoType;
  std::string qrcodeCameraId;
  // Names an ROI by ROI::id within the camera given by qrcodeCameraId. Its jsonFields entry passes
  // kOmitEmpty, but the camera id's entry does not.
  std::string qrcodeRoiId;
  bool isHidden = false;
  bool feAutoStart = false;
  double fePipX = 0;
  double fePipY = 0;
  double fePipWidth = 0;
  int64_t sortOrder = 0;
  std::vector<CameraPreview> previews;                                  // reply only
  // std::map keeps its keys sorted, so iterating it visits them in key order whatever order they
  // were added in.
  std::map<std::string, api::NullableList<std::string>> runtimeActiveModes;  // reply only
  base::Time createdAt;

  // The entries follow declaration order. Only qrcodeRoiId and the two reply-only members pass
  // kOmitEmpty.
  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("id", &Location::id),
                      field("name", &Location::name),
                      field("isActive", &Location::isActive),
                      field("cameraIds", &Location::cameraIds),
                      field("primaryCameraId", &Location::primaryCameraId),
                      field("barcodeDeviceId", &Location::barcodeDeviceId),
                      field("startSound", &Location::startSound),
                      field("endSound", &Location::endSound),
                      field("audioDevice", &Location::audioDevice),
                      field("audioSourceId", &Location::audioSourceId),
                      field("employee", &Location::employee),
                      field("videoType", &Location::videoType),
                      field("qrcodeCameraId", &Location::qrcodeCameraId),
                      field("qrcodeRoiId", &Location::qrcodeRoiId, kOmitEmpty),
                      field("isHidden", &Location::isHidden),
                      field("feAutoStart", &Location::feAutoStart),
                      field("fePipX", &Location::fePipX),
                      field("fePipY", &Location::fePipY),
                      field("fePipWidth", &Location::fePipWidth),
                      field("sortOrder", &Location::sortOrder),
                      field("previews", &Location::previews, kOmitEmpty),
                      field("runtimeActiveModes", &Location::runtimeActiveModes, kOmitEmpty),
                      field("createdAt", &Location::createdAt)};
  }
};

// Empties the fields that only replies carry, so that what a client sent in
// them is never kept.
void ClearReplyOnlyFields(Location& location);

}  // namespace models
