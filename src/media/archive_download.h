#pragma once

// The download of a tool archive into a file of the tools folder, shared by
// the installers of the media tools and of the printing tools: which step
// failed decides the text each installer shows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace media {

struct ArchiveDownload {
  std::string url;
  std::string userAgent;
  std::filesystem::path file;            // replaced when the reply is 200
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 = none
  std::stop_token stop;
  // After every piece written: the bytes so far and the announced length
  // (0 when the reply announced none).
  std::function<void(uint64_t received, uint64_t length)> onProgress;
  // Whenever the server is heard from (reply head or a piece of body).
  std::function<void()> onData;
};

struct DownloadFailure {
  enum class Stage {
    Request,     // no reply: the exchange failed
    Status,      // a reply other than 200 ("404 Not Found" in text)
    CreateFile,  // the file could not be made
    Body,        // the body broke off or could not be written (the file is removed)
  };
  Stage stage = Stage::Request;
  std::string text;       // the status text, or the error of the failed step
  base::Error error{""};  // the error as the HTTP client gave it
};

std::expected<void, DownloadFailure> DownloadArchive(const ArchiveDownload& job);

// The file's SHA-256 against the expected digest (any case); on a mismatch
// the file is removed and the error is "download checksum mismatch:
// expected <digest>, got <digest>" (or "download write failed: <error>" when
// the file cannot be read).
base::Status VerifyArchiveDigest(const std::filesystem::path& file, const std::string& expected);

}  // namespace media
