/*
 * Downloads a tool archive through net::Do, whose callbacks do the file work. onResponse rejects
 * replies other than 200, recreates the target file and reads the announced length. The sink then
 * writes each piece and reports progress. The stage variable records how far the exchange got, so
 * a failure names its step. VerifyArchiveDigest checks the finished file afterwards.
 */
#include "media/archive_download.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/digest.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/http_client.h"

namespace media {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::expected<void, DownloadFailure> DownloadArchive(const ArchiveDownload& job) {
  using Stage = DownloadFailure::Stage;
  // Advanced by the callbacks as each step begins; its value when net::Do fails tells which step
  // broke.
  Stage stage = Stage::Request;
  std::string statusText;
  std::unique_ptr<std::FILE, FileCloser> file;
  uint64_t length = 0;
  uint64_t received = 0;

  net::ClientRequest request;
  request.url = job.url;
  request.headers.Set("User-Agent", job.userAgent);
  request.timeout = job.timeout;
  request.stop = job.stop;
  request.onResponse = [&](int status, const net::Header& headers) -> base::Status {
    if (job.onData) job.onData();
    if (status != 200) {
      stage = Stage::Status;
      statusText = fmt::format("{} {}", status, net::StatusText(status));
      return base::Fail(statusText);
    }
    stage = Stage::CreateFile;
    std::error_code ec;
    fs::remove(job.file, ec);
    // The old file is removed first, so "w+b" always starts an empty file.
    file.reset(std::fopen(job.file.c_str(), "w+b"));
    if (!file) return base::Failf("open {}: {}", job.file.string(), std::strerror(errno));
    stage = Stage::Body;
    const std::string lengthText = headers.Get("Content-Length");
    // A missing or non-numeric Content-Length leaves length at 0, which onProgress then reports.
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    return base::Ok();
  };
  request.sink = [&](std::string_view chunk) -> base::Status {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      return base::Failf("write {}: {}", job.file.string(), std::strerror(errno));
    }
    if (job.onData) job.onData();
    received += chunk.size();
    if (job.onProgress) job.onProgress(received, length);
    return base::Ok();
  };

  auto reply = net::Do(request);
  // Closing flushes buffered data; a close failure replaces the reply only when the exchange
  // itself succeeded.
  if (file && std::fclose(file.release()) != 0 && reply) {
    reply = base::Failf("close {}: {}", job.file.string(), std::strerror(errno));
  }
  if (reply) return {};
  // Only a broken body removes the file; after a non-200 reply, no earlier file has been touched.
  if (stage == Stage::Body) {
    std::error_code ec;
    fs::remove(job.file, ec);
  }
  // Our own steps' failures are told without the request's context.
  const base::Error& error = reply.error();
  DownloadFailure failure{stage, "", error};
  if (stage == Stage::Status) {
    failure.text = statusText;
  } else if (stage != Stage::Request) {
    // The cause when the error carries one, else its own message.
    failure.text = error.cause() != nullptr ? error.cause()->message() : error.message();
  } else {
    failure.text = error.message();
  }
  return std::unexpected(std::move(failure));
}

base::Status VerifyArchiveDigest(const fs::path& file, const std::string& expected) {
  auto digest = base::FileSHA256Hex(file.string());
  // EqualFold makes an upper-case expected digest match the hex text of the computed one.
  if (digest && base::EqualFold(*digest, expected)) return base::Ok();
  std::error_code ec;
  fs::remove(file, ec);
  if (!digest) return base::Fail("download write failed: " + digest.error().message());
  return base::Failf("download checksum mismatch: expected {}, got {}", expected, *digest);
}

}  // namespace media
