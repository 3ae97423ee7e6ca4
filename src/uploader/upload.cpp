// One upload to object storage, the file hash, and the cloud's record of a
// proof video.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/time.h"
#include "cloud/client.h"
#include "net/http_client.h"
#include "uploader/status_lines.h"
#include "uploader/uploader.h"

namespace uploader {

namespace {

using namespace std::chrono_literals;

// Limit for creating the device client and for each cloud call.
constexpr auto kCloudTimeout = 30s;
constexpr auto kBaseUploadTimeout = 120s;
// uploadTimeout adds one second per 102400 bytes to the 120 s base: a 1073741824-byte file gets
// 120 + 10485 = 10605 s, the integer division dropping the fraction.
constexpr int64_t kSlowestBytesPerSecond = 102400;
// Passed as the PUT request's maxBodyBytes for the storage reply.
constexpr size_t kMaxStorageReplyBody = 65536;

// Closes the file when the owning File goes out of scope, so each early return in UploadProofVideo
// releases it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file being sent: counts what was read and reports the percent after
// every read.
class ProgressReader {
 public:
  ProgressReader(std::FILE* inner, int64_t total, ProgressFunc onProgress)
      : inner_(inner), Total(total), OnProgress(std::move(onProgress)) {}

  // A read of 0 bytes at end of file is no error; only a read error fails. Example: Total 200 and
  // two reads of 100 report 50 then 100; Total 0 reports nothing, avoiding a division by zero.
  base::Result<size_t> Read(char* buf, size_t size) {
    const size_t n = std::fread(buf, 1, size, inner_);
    if (n == 0 && std::ferror(inner_)) return base::Failf("read proof video: {}", std::strerror(errno));
    Current += static_cast<int64_t>(n);
    if (Total > 0 && OnProgress) OnProgress(static_cast<double>(Current) * 100 / static_cast<double>(Total));
    return n;
  }

 private:
  std::FILE* inner_;

 public:
  int64_t Total = 0;
  int64_t Current = 0;
  ProgressFunc OnProgress;
};

// A presigned address: https, a host, no user information.
bool validUploadURL(const std::string& address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const auto scheme = parsed->scheme();
  return std::string_view(scheme.data(), scheme.size()) == "https" && !parsed->encoded_host().empty() &&
         !parsed->has_userinfo();
}

base::Result<int64_t> fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Failf("stat {}: {}", path, std::strerror(errno));
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

std::chrono::seconds uploadTimeout(int64_t size) {
  return kBaseUploadTimeout + std::chrono::seconds(size / kSlowestBytesPerSecond);
}

base::Result<std::string> UploadProofVideo(const std::string& proofID, const std::string& filePath,
                                           const ProgressFunc& onProgress) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(client.error());

  // The file is opened before an upload address is requested, so a missing file fails without that
  // request.
  File file(std::fopen(filePath.c_str(), "rb"));
  if (!file) {
    return base::FailWrap("open proof video", base::Error(fmt::format("open {}: {}", filePath, std::strerror(errno))));
  }
  struct stat info {};
  // fstat on the open handle gives the size of the very file that is read, used for the body
  // length, the progress total and the timeout.
  if (::fstat(fileno(file.get()), &info) != 0) {
    return base::FailWrap("stat proof video", base::Error(fmt::format("stat {}: {}", filePath, std::strerror(errno))));
  }
  const int64_t size = static_cast<int64_t>(info.st_size);

  auto address = client->CreateUploadURL(base::Context::WithTimeout(kCloudTimeout), proofID);
  if (!address) return std::unexpected(address.error());
  const std::string& uploadURL = address->data.uploadUrl;
  // The cloud's address is checked here before any byte is sent.
  if (!validUploadURL(uploadURL)) return base::Fail("invalid Kivandor R2 upload URL");

  ProgressReader reader(file.get(), size, onProgress);
  net::ClientRequest put;
  put.method = "PUT";
  put.url = uploadURL;
  put.headers.Set("Content-Type", "video/mp4");
  put.bodySize = size;
  // The body is pulled from reader by reference; reader lives until this function returns, after
  // net::Do has finished.
  put.bodySource = [&reader](char* buf, size_t room) { return reader.Read(buf, room); };
  put.timeout = uploadTimeout(size);
  // A presigned address is the one place the file may go, and it is the
  // cloud's word: on the internet (or the configured storage) only.
  put.followRedirects = false;
  put.destinations = net::Destinations::PublicOnly;
  put.maxBodyBytes = kMaxStorageReplyBody;
  auto stored = net::Do(put);
  if (!stored) return base::FailWrap("upload proof video to R2", stored.error());
  // Any status outside 200–299 fails with the status and the reply body in the message.
  if (stored->status < 200 || stored->status > 299) {
    return base::Failf("R2 upload failed with status {}: {}", stored->status, stored->body);
  }

  // Completion is reported only after a successful store; if it fails, the whole upload fails
  // although the file was stored.
  if (auto completed = client->CompleteUpload(base::Context::WithTimeout(kCloudTimeout), proofID); !completed) {
    return std::unexpected(completed.error());
  }
  return resultText(proofID);
}

base::Result<std::string> CalculateFileXXHash(const std::string& filePath) {
  // The path is normalized lexically, without touching the disk: "a/./b/../c" becomes "a/c".
  return base::FileXXH64Hex(std::filesystem::path(filePath).lexically_normal().string());
}

base::Status MarkProofVideoRecorded(const std::string& proofID, const std::string& filePath,
                                    const std::string& videoCodec, double duration) {
  // Size and hash come from the local file before the client is created, so a missing file fails
  // without contacting the cloud.
  auto size = fileSize(filePath);
  if (!size) return base::FailWrap("stat proof video", size.error());
  auto hash = CalculateFileXXHash(filePath);
  if (!hash) return base::FailWrap("hash proof video", hash.error());
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(client.error());
  cloud::RecordedMetadata metadata;
  metadata.duration = duration;
  metadata.fileSize = *size;
  metadata.xxhash = *hash;
  metadata.videoCodec = videoCodec;
  // Every record marked here is marked as a transcode.
  metadata.sourceType = "transcode";
  return client->MarkRecorded(base::Context::WithTimeout(kCloudTimeout), proofID, metadata);
}

namespace {

base::Result<cloud::DownloadURL> downloadRecord(const std::string& proofID) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(client.error());
  // The context carries no deadline of its own; the 30 s given to the client is the one limit set
  // here.
  auto reply = client->GetDownloadURL(base::Context::Background(), proofID, "");
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->data);
}

}  // namespace

base::Result<models::CloudMediaMetadata> GetMediaMetadata(const std::string& proofID) {
  auto record = downloadRecord(proofID);
  if (!record) return std::unexpected(record.error());
  // A createdAt that is not RFC 3339 fails the whole lookup.
  auto createdAt = base::ParseRFC3339(record->createdAt);
  if (!createdAt) return std::unexpected(createdAt.error());
  models::CloudMediaMetadata media;
  media.id = record->proofId;
  media.proofId = record->proofId;
  media.filePath = record->fileName;
  // A role that is neither main nor sub leaves both flags false.
  media.isMainCam = record->cameraRole == cloud::kRoleMain;
  media.isSubCam = record->cameraRole == cloud::kRoleSub;
  media.recordAt = createdAt->UnixSeconds();
  media.duration = record->duration;
  media.fileSize = record->fileSize;
  media.isCloud = record->isCloud;
  // isTransferLocalToCloud mirrors isCloud, as id mirrors the proof ID.
  media.isTransferLocalToCloud = record->isCloud;
  media.xxhash = record->xxhash;
  media.videoCodec = record->videoCodec;
  media.sourceType = record->sourceType;
  media.width = static_cast<int>(record->width);
  media.height = static_cast<int>(record->height);
  media.subProofIds = record->subProofIds;
  return media;
}

base::Result<std::map<std::string, std::string>> GetVideoURLInfo(const std::string& proofID) {
  auto record = downloadRecord(proofID);
  if (!record) return std::unexpected(record.error());
  // A record without an address is an error, so a returned map always holds a non-empty "url".
  if (record->url.empty()) return base::Fail("proof video is not available in R2");
  return std::map<std::string, std::string>{{"url", record->url}};
}

}  // namespace uploader
