/*
 * Declares the job record for one proof video's transcode, edit or transfer, the names of its
 * states, and the parameters of an edit. A TranscodeJob may embed the cloud's CloudMediaMetadata
 * and a VideoEditParams. It also keeps its own isCloud, isMainCam, isTransferLocalToCloud and
 * subProofIds beside them. jsonFields lists the stored members, and the four members marked Not
 * stored have no entry.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/time.h"
#include "models/cloud_media_metadata.h"

namespace models {

// States of a transcode job.
inline constexpr std::string_view kTranscodeDownloading = "DOWNLOADING";
// The states are string_view constants, so a std::string status can be compared against them
// without building a string.
inline constexpr std::string_view kTranscodeTranscoding = "TRANSCODING";
inline constexpr std::string_view kTranscodeTranscoded = "TRANSCODED";
inline constexpr std::string_view kTranscodeUploading = "UPLOADING";
inline constexpr std::string_view kTranscodeUploaded = "UPLOADED";
inline constexpr std::string_view kTranscodeSuccess = "SUCCESS";
inline constexpr std::string_view kTranscodeError = "ERROR";
inline constexpr std::string_view kTranscodeCancelled = "CANCELLED";

// What an edit job makes of a proof video.
struct VideoEditParams {
  bool isEditJob = false;
  std::string layout;  // "pip", "hstack" or "vstack"
  std::string subProofId;
  std::string overlayPosition;
  int widthPct = 0;
  std::vector<std::string> texts;
  bool overwrite = false;
  bool swapVideo = false;

  // None of these entries passes kOmitEmpty, unlike most of TranscodeJob's entries.
  static constexpr auto jsonFields() {
    using api::field;
    using P = VideoEditParams;
    return std::tuple{field("isEditJob", &P::isEditJob),   field("layout", &P::layout),
                      field("subProofId", &P::subProofId), field("overlayPosition", &P::overlayPosition),
                      field("widthPct", &P::widthPct),     field("texts", &P::texts),
                      field("overwrite", &P::overwrite),   field("swapVideo", &P::swapVideo)};
  }
};

// One proof video being transcoded, edited or moved between the local disk
// and the cloud. The registry keys it by proofId.
struct TranscodeJob {
  std::string proofId;
  std::optional<CloudMediaMetadata> metadata;
  bool isCloud = false;
  // These share names with CloudMediaMetadata members, yet isMainCam is a plain bool here while
  // the metadata keeps it as api::Json. Nothing in this struct keeps the two copies in step.
  bool isMainCam = false;
  bool isTransferLocalToCloud = false;
  std::vector<std::string> subProofIds;
  std::string targetStage;
  std::string transcodeStatus;
  int transcodeProgress = 0;  // 0 to 100
  int remainingSeconds = 0;
  std::string transcodeError;
  base::Time transcodeStartTime;
  base::Time transcodeEndTime;
  // Worked example: a start of 12:00:00 and an end of 12:01:30 give 90.
  double transcodeDuration = 0;  // seconds from start to end
  int64_t transcodeSize = 0;
  std::string transcodeFilePath;
  std::string transcodeH264Id;
  // Playback links also appear per form in availableLinks below. There, std::map keeps link names
  // sorted, and a null value lists a name whose form has no file.
  std::string playableUrl;
  // Link name to playback link; null for a form that has no file.
  std::map<std::string, std::optional<std::string>> availableLinks;
  std::string transcodeHash;
  base::Time updatedAt;
  std::optional<VideoEditParams> editParams;

  // Not stored.
  std::string LocalPlayableURL;
  // These have no jsonFields entries, so they are never part of the tuple. Their capitalised names
  // differ from the stored playableUrl.
  std::string PlayableURLCloud;
  std::string PlayableURLLocal;
  base::Time LastBroadcastAt;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using J = TranscodeJob;
    // Only proofId, transcodeStatus, transcodeProgress, the two transcode times and updatedAt take
    // no kOmitEmpty flag; every other entry passes it.
    return std::tuple{field("proofId", &J::proofId),
                      field("metadata", &J::metadata, kOmitEmpty),
                      field("isCloud", &J::isCloud, kOmitEmpty),
                      field("isMainCam", &J::isMainCam, kOmitEmpty),
                      field("isTransferLocalToCloud", &J::isTransferLocalToCloud, kOmitEmpty),
                      field("subProofIds", &J::subProofIds, kOmitEmpty),
                      field("targetStage", &J::targetStage, kOmitEmpty),
                      field("transcodeStatus", &J::transcodeStatus),
                      field("transcodeProgress", &J::transcodeProgress),
                      field("remainingSeconds", &J::remainingSeconds, kOmitEmpty),
                      field("transcodeError", &J::transcodeError, kOmitEmpty),
                      field("transcodeStartTime", &J::transcodeStartTime),
                      field("transcodeEndTime", &J::transcodeEndTime),
                      field("transcodeDuration", &J::transcodeDuration, kOmitEmpty),
                      field("transcodeSize", &J::transcodeSize, kOmitEmpty),
                      field("transcodeFilePath", &J::transcodeFilePath, kOmitEmpty),
                      field("transcodeH264Id", &J::transcodeH264Id, kOmitEmpty),
                      field("playableUrl", &J::playableUrl, kOmitEmpty),
                      field("availableLinks", &J::availableLinks, kOmitEmpty),
                      field("transcodeHash", &J::transcodeHash, kOmitEmpty),
                      field("updatedAt", &J::updatedAt),
                      field("editParams", &J::editParams, kOmitEmpty)};
  }
};

}  // namespace models
