#pragma once

// Proof videos to the cloud's object storage: a queue with two workers that
// upload each file through a presigned address (3 attempts, 5 seconds
// apart), a per-file state, and short JSON status lines for whoever follows
// an upload. Also the file hash the cloud keeps, and what the cloud knows of
// a proof video.
//
// Following an upload: EnqueueProofUpload, then SubscribeStatus, then read
// lines until the queue closes; when it closes without a "success" or
// "error" line (the upload had already ended), GetUploadState has the
// outcome.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/line_queue.h"
#include "models/cloud_media_metadata.h"

namespace uploader {

inline constexpr size_t kQueueCapacity = 100;
inline constexpr size_t kStatusQueueCapacity = 20;

// The latest upload of one file path.
struct UploadState {
  std::string Status;   // "queued", "uploading", "success" or "error"
  double Progress = 0;  // percent of the current attempt
  std::string Message;  // with "error": the error, double quotes made single
  std::string Response; // with "success": the result text
};

// Takes the module logger, registers /api/upload and /api/get-md5 and
// starts the two upload workers.
void Init();

// Queues the file unless its upload is queued, running or has succeeded
// (after an "error" it is queued again). Waits while 100 uploads wait.
void EnqueueProofUpload(const std::string& proofID, const std::string& filePath);

// A queue of the status lines (JSON objects without line end) of the file's
// upload that is running or runs next, closed when it ends. Lines that do
// not fit (20) are dropped. Made after the file's upload has ended, it
// comes back closed.
std::shared_ptr<base::LineQueue> SubscribeStatus(const std::string& filePath);

// The file's state, or none when no upload of it was queued since start.
std::optional<UploadState> GetUploadState(const std::string& filePath);

// One upload, outside the queue: asks the cloud for the upload address,
// PUTs the file there and tells the cloud it is complete. onProgress gets
// the percent sent after every read of the file. The result text is
// {"code":"SUCCESS","data":{"proofId":"..."}}.
using ProgressFunc = std::function<void(double percent)>;
base::Result<std::string> UploadProofVideo(const std::string& proofID, const std::string& filePath,
                                           const ProgressFunc& onProgress = {});

// Tells the cloud the size, xxHash64, codec and duration of a transcoded
// file (source type "transcode").
base::Status MarkProofVideoRecorded(const std::string& proofID, const std::string& filePath,
                                    const std::string& videoCodec, double duration);

// What the cloud knows of a proof video.
base::Result<models::CloudMediaMetadata> GetMediaMetadata(const std::string& proofID);
// {"url": signed download address}.
base::Result<std::map<std::string, std::string>> GetVideoURLInfo(const std::string& proofID);

// XXH64 (seed 0) of the whole file as 16 lower-case hexadecimal digits.
base::Result<std::string> CalculateFileXXHash(const std::string& filePath);

// The PUT's time-out: 120 seconds plus one per whole 102,400 bytes.
std::chrono::seconds uploadTimeout(int64_t fileSize);

// Tests shorten the wait between attempts.
void SetRetryDelayForTest(std::chrono::milliseconds delay);

}  // namespace uploader
