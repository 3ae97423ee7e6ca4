#pragma once

#include <functional>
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

// bridgeUploadStatus without a thread of its own: one task looks at every
// upload followed this way, every JobTimings::uploadPoll, and runs done (in
// that task) once the job has been told how the upload ended. For uploads
// that may wait long in the upload queue behind others, many at a time.
void followUploadStatus(const std::string& proofId, const std::string& filePath, std::function<void()> done);

}  // namespace jobs
