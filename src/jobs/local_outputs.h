#pragma once

// The local forms of a proof video and their playback links. All of them
// lie in the proof's date folder: the storage folder's year, month and day
// folders of the cloud record's recordAt (local time). Their names start
// with a name base: the base of the cloud file name (without extension),
// then the proof id; a base that is not a plain file name is never used.
//
//   <base>.mp4             the clip           <base>_transcode.mp4  H.264 copy
//   <base>_stamped.mp4     edit, one camera   <base>_piped.mp4      picture in picture
//   <base>_hstacked.mp4    side by side       <base>_vstacked.mp4   one above the other

#include <string>
#include <string_view>

#include "models/cloud_media_metadata.h"

namespace jobs {

// The proof's date folder: the storage folder's year, month and day folders
// of recordAt in local time (seconds, or milliseconds above 10,000,000,000).
std::string DateFolder(const models::CloudMediaMetadata& media);

// "_piped.mp4", "_hstacked.mp4" or "_vstacked.mp4" for the layouts "pip",
// "hstack" and "vstack" (any letter case) of an edit with a sub proof and a
// width; "_stamped.mp4" otherwise.
std::string GetExpectedSuffix(std::string_view layout, bool hasSubProof, int widthPct);

// Where the edit of the proof is written; "" when the proof has no usable
// name base.
std::string GetEditFilePath(const std::string& proofId, const models::CloudMediaMetadata& media,
                            std::string_view layout, const std::string& subProofId, int widthPct);

// The best non-empty local form for playback: an edit (unless skipped), then
// the H.264 copy, then, for an H.264 proof, the clip itself when its hash
// matches the record's. "" when there is none.
std::string FindBestLocalFile(const std::string& proofId, const models::CloudMediaMetadata& media, bool skipEdited);

// The playback link of FindBestLocalFile (edits included), or "".
std::string GetLocalPlaybackURL(const std::string& proofId, const models::CloudMediaMetadata& media);

// "http://127.0.0.1:1984/api/video/playback?path=<escaped path>".
std::string PlaybackURL(const std::string& path);

// Fills the transcode job's availableLinks and playableUrl from the files
// that exist now (the registry's TranscodeLinksHook). Nothing for a job
// without a cloud record.
void refreshPlayableURL(const std::string& proofId);

}  // namespace jobs
