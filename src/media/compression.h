#pragma once

// The compression queue: every proof clip the system keeps passes through
// it once. One worker re-encodes a file in place when asked (the untouched
// source stays beside it as "<name>.raw<ext>"), notes its MD5 and size and,
// when asked, hands it to the upload queue and follows that upload to its
// end. Each file has a state that routes list and clear, and followers that
// read its progress lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/fields.h"
#include "base/line_queue.h"
#include "base/time.h"
#include "net/http.h"

namespace media {

inline constexpr size_t kCompressionQueueCapacity = 100;

// One queued file. Callers name the fields they set:
//   EnqueueCompress({.proofId = id, .filePath = clip, .isUpload = true});
struct CompressionJob {
  std::string proofId{};   // may be empty (then no upload)
  std::string itemId{};    // carried into the state only
  std::string filePath{};  // the key of the job
  std::string crf = "28";
  std::string preset = "veryfast";
  bool isUpload = false;           // hand the file to the upload queue once done
  bool compress = false;           // re-encode; otherwise only hash and measure
  bool deleteAfterUpload = false;  // delete filePath once its upload succeeded
};

// Queues the job unless its file already has a state (whatever the state).
// Waits while kCompressionQueueCapacity jobs wait.
void EnqueueCompress(const CompressionJob& job);

// One file's state, as /api/video/compress lists it.
struct JobStatus {
  std::string proofId;
  std::string itemId;
  std::string file;  // base name
  std::string filePath;
  std::string status;  // "queued", "compressing", "success", "error",
                       // "upload_queued", "uploaded", "upload_failed"
  int64_t progress = 0;
  base::Time completedAt;
  std::string md5;
  std::string size;
  std::string errorMsg;
  std::string uploadResponse;  // compact JSON, keys sorted

  static constexpr auto jsonFields() {
    return std::tuple{api::field("proofId", &JobStatus::proofId, api::kOmitEmpty),
                      api::field("itemId", &JobStatus::itemId, api::kOmitEmpty),
                      api::field("file", &JobStatus::file),
                      api::field("filePath", &JobStatus::filePath),
                      api::field("status", &JobStatus::status),
                      api::field("progress", &JobStatus::progress),
                      api::field("completedAt", &JobStatus::completedAt),
                      api::field("md5", &JobStatus::md5, api::kOmitEmpty),
                      api::field("size", &JobStatus::size, api::kOmitEmpty),
                      api::field("errorMsg", &JobStatus::errorMsg, api::kOmitEmpty),
                      api::field("uploadResponse", &JobStatus::uploadResponse, api::kOmitEmpty)};
  }
};

// The file's state, or none.
std::optional<JobStatus> GetCompressionStatus(const std::string& filePath);
// Jobs waiting in the queue (not the one running).
size_t PendingCompressionJobs();

// Started once by Init; takes jobs one at a time for as long as the process
// runs.
void startCompressionWorker();

// Route handlers (any method).
void manualCompressHandler(net::ResponseWriter& w, net::Request& r);
void clearCompressQueueHandler(net::ResponseWriter& w, net::Request& r);

// Tests shorten the pause before a file is hashed (1 second).
void SetHashPauseForTest(std::chrono::milliseconds pause);

}  // namespace media
