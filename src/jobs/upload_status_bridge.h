#pragma once

#include <string>

namespace jobs {

// Follows the upload of the file into the job until it ends: "UPLOADING"
// with its progress, then "SUCCESS" (and isCloud) or "ERROR" with the
// upload's message. An upload that ended before the follower came is read
// from the upload's state; when no upload of the file is queued, running
// or on its way through the compression queue for
// JobTimings::uploadIdleLimit, the job ends "ERROR" and the retry pass
// takes it later.
void bridgeUploadStatus(const std::string& proofId, const std::string& filePath);

}  // namespace jobs
