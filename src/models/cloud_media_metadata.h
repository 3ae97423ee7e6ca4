/*
 * Describes the cloud's record of one proof video and gives the JSON key of each member.
 * CloudMediaMetadata may embed a SubCamInfo that names the other camera's video of the same order,
 * and it lists further proofs by id in subProofIds. In jsonFields, id and itemId are flagged
 * kOmitEmpty while proofId is not.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"

namespace models {

// The other camera's proof video of the same order.
struct SubCamInfo {
  std::string id;

  // A single-entry tuple, since SubCamInfo carries nothing but the id.
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &SubCamInfo::id)}; }
};

// What the cloud knows about one proof video.
struct CloudMediaMetadata {
  std::string id;
  std::string itemId;
  std::string proofId;
  std::string code;
  std::string name;
  std::string filePath;  // the cloud's file name
  int64_t organizationId = 0;
  int64_t orgMemberId = 0;
  api::Json isMainCam;  // a boolean from the cloud; older records hold other values
  bool isSubCam = false;
  std::string inputType;
  std::string inputMode;
  std::string mode;
  int64_t position = 0;
  std::string rtsp;
  // Typed api::Json like isMainCam rather than bool, so code reading it cannot assume a boolean.
  api::Json isQRCam;
  bool isPublic = false;
  // Worked example of the bound: 1,700,000,000 is below 10,000,000,000 and reads as seconds, while
  // 1,700,000,000,000 is above it and reads as milliseconds.
  int64_t recordAt = 0;  // seconds since 1970 (milliseconds when above 10,000,000,000)
  double duration = 0;
  int64_t fileSize = 0;
  bool isCloud = false;
  bool isTransferLocalToCloud = false;
  std::string xxhash;
  std::string videoCodec;
  std::string sourceType;
  // Width and height are int, while the other counts in this record are int64_t.
  int width = 0;
  int height = 0;
  std::string transcodeH264Id;
  std::string combinedId;
  // subProofIds and subCam both point at other proofs, and both are flagged kOmitEmpty in
  // jsonFields.
  std::vector<std::string> subProofIds;
  std::optional<SubCamInfo> subCam;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using M = CloudMediaMetadata;
    // Besides id and itemId, the entries that pass kOmitEmpty are isSubCam and every entry from
    // xxhash on. The booleans isPublic, isCloud and isTransferLocalToCloud take no flag.
    return std::tuple{field("id", &M::id, kOmitEmpty),
                      field("itemId", &M::itemId, kOmitEmpty),
                      field("proofId", &M::proofId),
                      field("code", &M::code),
                      field("name", &M::name),
                      field("filePath", &M::filePath),
                      field("organizationId", &M::organizationId),
                      field("orgMemberId", &M::orgMemberId),
                      field("isMainCam", &M::isMainCam),
                      field("isSubCam", &M::isSubCam, kOmitEmpty),
                      field("inputType", &M::inputType),
                      field("inputMode", &M::inputMode),
                      field("mode", &M::mode),
                      field("position", &M::position),
                      field("rtsp", &M::rtsp),
                      field("isQRCam", &M::isQRCam),
                      field("isPublic", &M::isPublic),
                      field("recordAt", &M::recordAt),
                      field("duration", &M::duration),
                      field("fileSize", &M::fileSize),
                      field("isCloud", &M::isCloud),
                      field("isTransferLocalToCloud", &M::isTransferLocalToCloud),
                      field("xxhash", &M::xxhash, kOmitEmpty),
                      field("videoCodec", &M::videoCodec, kOmitEmpty),
                      field("sourceType", &M::sourceType, kOmitEmpty),
                      field("width", &M::width, kOmitEmpty),
                      field("height", &M::height, kOmitEmpty),
                      field("transcodeH264Id", &M::transcodeH264Id, kOmitEmpty),
                      field("combinedId", &M::combinedId, kOmitEmpty),
                      field("subProofIds", &M::subProofIds, kOmitEmpty),
                      field("subCam", &M::subCam, kOmitEmpty)};
  }
};

}  // namespace models
