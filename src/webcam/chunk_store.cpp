/*
 * Stores a media chunk that the local webcam worker uploads into the camera's capture history. The
 * handler checks, in turn, the method, the loopback origin, the worker token, the camera id and
 * the query values, and answers each failure through fail with its own status and code. Only after
 * that does it create the storage folder, stream the body into a partial file beside the final
 * path, and commit it under its final name.
 */
#include "webcam/chunk_store.h"

#include <charconv>
#include <filesystem>

#include "api/api.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "capture/history.h"
#include "store/store.h"
#include "webcam/worker_routes.h"

namespace webcam {

namespace {

// Copies the body into the chunk's partial file; the byte count, or the
// reader's or writer's error.
base::Result<int64_t> copyBody(net::BodyReader& body, base::PartialFile& chunk) {
  // The body is copied in 64 KiB pieces, so a chunk is never held whole in memory; the total
  // becomes the reply's size.
  char buf[64 * 1024];
  int64_t total = 0;
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes ends the body; the total may still be 0, which the handler rejects as an
    // empty chunk.
    if (*n == 0) return total;
    if (auto written = chunk.Write(std::string_view(buf, *n)); !written) return std::unexpected(written.error());
    total += static_cast<int64_t>(*n);
  }
}

void fail(net::ResponseWriter& w, int status, std::string_view code, std::string message) {
  api::ErrorWithData(w, status, code, nullptr, std::move(message));
}

// Only configured webcams have a capture history the worker may add to.
bool isConfiguredWebcam(const std::string& cameraID) {
  auto camera = store::GetCameraByID(cameraID);
  return camera && camera->type == models::kCameraTypeWebcam;
}

}  // namespace

base::Result<uint64_t> parseSequence(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // at != end rejects trailing text such as "12a"; a leading sign or space makes from_chars report
  // invalid_argument.
  if (text.empty() || ec == std::errc::invalid_argument || at != end) {
    return base::Failf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text));
  }
  // Too many digits, e.g. 18446744073709551616, still consume the whole text but set
  // result_out_of_range.
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseUint: parsing {}: value out of range", base::Quote(text));
  }
  return value;
}

void webcamChunkHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return fail(w, 405, "METHOD_NOT_ALLOWED", "use POST");
  if (!isLoopbackRequest(r)) return fail(w, 403, "FORBIDDEN", "localhost only");
  if (!hasWorkerToken(r)) return fail(w, 401, "UNAUTHORIZED", "invalid webcam worker token");
  const std::string cameraID = uploadCameraID(r);
  // "." and ".." would name the history folder itself or its parent.
  if (cameraID.empty() || cameraID == "." || cameraID == "..") {
    return fail(w, 400, "INVALID_CAMERA_ID", "invalid camera id");
  }
  if (!isConfiguredWebcam(cameraID)) return fail(w, 404, "CAMERA_NOT_FOUND", "camera is not a configured webcam");
  auto sequence = parseSequence(r.query("sequence"));
  if (!sequence) return fail(w, 400, "INVALID_SEQUENCE", sequence.error().message());
  auto startedAt = base::ParseRFC3339(r.query("startedAt"));
  if (!startedAt) return fail(w, 400, "INVALID_STARTED_AT", startedAt.error().message());

  auto dir = capture::CreateCameraStorageDir(cameraID, *startedAt);
  if (!dir) return fail(w, 500, "CREATE_DIR_FAILED", dir.error().message());
  const std::string mimeType(base::TrimSpace(r.header("Content-Type")));
  const int64_t startedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(startedAt->time_since_epoch()).count();
  // The file name is built from the start time in Unix milliseconds, the sequence and the trimmed
  // Content-Type.
  const std::string path = (std::filesystem::path(*dir) / capture::ChunkFileName(startedMs, *sequence, mimeType)).string();
  // The history never holds a half-written chunk: it takes its name when
  // whole, synced.
  auto chunk = base::PartialFile::Beside(path);
  if (!chunk) return fail(w, 500, "CREATE_CHUNK_FAILED", chunk.error().message());
  auto size = copyBody(r.bodyStream(kMaxChunkBytes), *chunk);
  // Every copy error answers 413, whether it comes from the kMaxChunkBytes cap, the reader or the
  // file write; the partial file is not committed.
  if (!size) return fail(w, 413, "CHUNK_TOO_LARGE", size.error().message());
  if (*size == 0) return fail(w, 400, "EMPTY_CHUNK", "empty media chunk");
  if (auto committed = chunk->Commit(); !committed) {
    return fail(w, 500, "COMMIT_CHUNK_FAILED", committed.error().message());
  }
  api::Success(w, WebcamMediaChunk{cameraID, *sequence, *startedAt, base::Now(), mimeType, path, *size});
}

}  // namespace webcam
