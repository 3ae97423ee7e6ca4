#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "api/fields.h"

namespace models {

// What the cloud knows about one proof video.
struct CloudMediaMetadata {
  std::string id;
  std::string itemId;
  std::string proofId;
  std::string code;
  std::string name;
  std::string filePath;  // the cloud's file name; may be a bare name, "." or "undefined"
  int64_t organizationId = 0;
  int64_t orgMemberId = 0;
  api::Json isMainCam;  // true/false, or null when unknown
  bool isSubCam = false;
  std::string inputType;
  std::string inputMode;
  std::string mode;
  int64_t position = 0;
  std::string rtsp;
  api::Json isQRCam;
  bool isPublic = false;
  int64_t recordAt = 0;  // seconds since 1970, or milliseconds when above 10,000,000,000
  double duration = 0;
  int64_t fileSize = 0;
  bool isCloud = false;
  bool isTransferLocalToCloud = false;
  std::string xxhash;  // 16 lower-case hexadecimal digits, or empty

  static constexpr auto jsonFields() {
    using M = CloudMediaMetadata;
    return std::tuple{api::field("id", &M::id, api::kOmitEmpty),
                      api::field("itemId", &M::itemId, api::kOmitEmpty),
                      api::field("proofId", &M::proofId),
                      api::field("code", &M::code),
                      api::field("name", &M::name),
                      api::field("filePath", &M::filePath),
                      api::field("organizationId", &M::organizationId),
                      api::field("orgMemberId", &M::orgMemberId),
                      api::field("isMainCam", &M::isMainCam),
                      api::field("isSubCam", &M::isSubCam, api::kOmitEmpty),
                      api::field("inputType", &M::inputType),
                      api::field("inputMode", &M::inputMode),
                      api::field("mode", &M::mode),
                      api::field("position", &M::position),
                      api::field("rtsp", &M::rtsp),
                      api::field("isQRCam", &M::isQRCam),
                      api::field("isPublic", &M::isPublic),
                      api::field("recordAt", &M::recordAt),
                      api::field("duration", &M::duration),
                      api::field("fileSize", &M::fileSize),
                      api::field("isCloud", &M::isCloud),
                      api::field("isTransferLocalToCloud", &M::isTransferLocalToCloud),
                      api::field("xxhash", &M::xxhash, api::kOmitEmpty)};
  }
};

}  // namespace models
