#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/fields.h"
#include "base/time.h"

namespace models {

// The state of an event job (one camera's share of one proof recording).
using JobStatus = std::string;
inline constexpr std::string_view kJobRecording = "RECORDING";
inline constexpr std::string_view kJobExtracting = "EXTRACTING";
inline constexpr std::string_view kJobUploading = "UPLOADING";
inline constexpr std::string_view kJobSuccess = "SUCCESS";
inline constexpr std::string_view kJobError = "ERROR";
// Written by earlier versions only; a loaded job in one of these is treated
// as still recording.
inline constexpr std::string_view kJobWaitingDiskFlush = "WAITING_DISK_FLUSH";
inline constexpr std::string_view kJobWaitingPostRecord = "WAITING_POST_RECORD";

// One recording event of one camera at one station, and the job that follows
// its clip through cutting and upload. The job registry keys it by proofId.
// The maximum-duration timer of a running event is kept by the event table,
// not here.
struct ActiveEvent {
  std::string proofId;
  std::string locationId;
  std::string cameraId;
  std::string code;  // the scanned order code
  base::Time startTime;
  base::Time endTime;  // zero while recording
  std::string videoType;
  int64_t unixNano = 0;  // time of the scan
  int64_t maxMinutes = 0;  // 0: no time limit
  JobStatus status;
  int progress = 0;  // 0 to 100
  std::string error;
  std::string filePath;  // the clip
  double duration = 0;   // seconds of the clip
  int64_t fileSize = 0;
  bool isCloud = false;  // the clip's upload succeeded
  std::string cloudVideoId;
  bool isTransferLocalToCloud = false;
  std::string xxHash;  // xxHash64 of the clip, 16 lower-case hex digits
  base::Time xxHashAt;
  std::string videoCodec;  // "browser" for the webcam worker
  std::string sourceType;  // "webview2" for the webcam worker
  int width = 0;
  int height = 0;

  // Not stored: when the job was last sent to clients.
  base::Time LastBroadcastAt;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using E = ActiveEvent;
    return std::tuple{field("proofId", &E::proofId),
                      field("locationId", &E::locationId),
                      field("cameraId", &E::cameraId),
                      field("code", &E::code),
                      field("startTime", &E::startTime),
                      field("endTime", &E::endTime),
                      field("videoType", &E::videoType),
                      field("unixNano", &E::unixNano),
                      field("maxMinutes", &E::maxMinutes),
                      field("status", &E::status),
                      field("progress", &E::progress),
                      field("error", &E::error, kOmitEmpty),
                      field("filePath", &E::filePath, kOmitEmpty),
                      field("duration", &E::duration, kOmitEmpty),
                      field("fileSize", &E::fileSize, kOmitEmpty),
                      field("isCloud", &E::isCloud),
                      field("cloudVideoId", &E::cloudVideoId, kOmitEmpty),
                      field("isTransferLocalToCloud", &E::isTransferLocalToCloud),
                      field("xxHash", &E::xxHash, kOmitEmpty),
                      field("xxHashAt", &E::xxHashAt),
                      field("videoCodec", &E::videoCodec, kOmitEmpty),
                      field("sourceType", &E::sourceType, kOmitEmpty),
                      field("width", &E::width, kOmitEmpty),
                      field("height", &E::height, kOmitEmpty)};
  }
};

}  // namespace models
