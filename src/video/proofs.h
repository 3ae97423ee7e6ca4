#pragma once

// What the transcoder, the editor and the routes know of a proof video
// beyond its cloud record: the order code kept by its event job, whether it
// is H.264 already, where its H.264 copy goes, and its public page.

#include <memory>
#include <string>

#include "api/json.h"
#include "base/error.h"
#include "models/cloud_media_metadata.h"
#include "models/transcode_job.h"

namespace video {

// The cloud's record of the proof (GetMediaMetadata). The cloud's record
// carries no order code; the proof's event job, when this station recorded
// it, supplies it.
base::Result<models::CloudMediaMetadata> proofMetadata(const std::string& proofId);

// A cloud record's flag: the boolean true or the text "true".
bool isTrueFlag(const api::Json& flag);

// Recorded in H.264: the codec says so, or it is unknown for a recorded file.
bool isH264Recording(const models::CloudMediaMetadata& media);

// The last element of a cloud file name, "\" read as "/" like "/".
std::string fileBaseName(const std::string& path);

// Where the H.264 copy of the proof lies: "<base>_transcode.mp4" in the
// proof's date folder, the base being the cloud file name without its
// extension, or the proof id when the record has no file name (or one that
// is no plain file name).
std::string transcodeOutputPath(const std::string& proofId, const models::CloudMediaMetadata& media);

// A new transcode job of the proof with what its cloud record says (cloud
// flags, main camera, sub proofs), started now in "DOWNLOADING".
std::shared_ptr<models::TranscodeJob> newTranscodeJob(const std::string& proofId,
                                                      const models::CloudMediaMetadata& media,
                                                      const std::string& targetStage);

// The proof's public page: KIVANDOR_PROOF_PAGE_BASE_URL (else the cloud's
// web address), "/proof/" and the proof id.
std::string proofPageURL(const std::string& proofId);

}  // namespace video
