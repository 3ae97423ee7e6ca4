#pragma once

// The download of an archive into a file, shared by the installers of the
// media tools and of the printing tools and by the self-update: which step
// failed decides the text each of them shows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "net/destinations.h"

namespace tools {

struct ArchiveDownload {
  std::string url;
  std::string userAgent;                 // empty: none sent
  std::filesystem::path file;            // replaced by a new file when the reply is 200
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 = none
  // A download that receives nothing for this long is cancelled; 0 = never.
  std::chrono::milliseconds stallLimit{0};
  // After every piece written: the bytes so far and the announced length
  // (0 when the reply announced none).
  std::function<void(uint64_t received, uint64_t length)> onProgress;
  // Where the address may lead: Any for a configured address, PublicOnly
  // for one a peer's reply gave (the release manifest's).
  net::Destinations destinations = net::Destinations::Any;
};

struct DownloadFailure {
  enum class Stage {
    Request,     // no reply: the exchange failed
    Status,      // a reply other than 200 ("404 Not Found" in text)
    CreateFile,  // the file could not be made
    Body,        // the body broke off or could not be written
    Close,       // the file could not be closed
  };
  Stage stage = Stage::Request;
  // The status text, or the error of the failed step ("no data received
  // for N ms" when the stall limit cancelled the download).
  std::string text;
  base::Error error{""};  // the error as the HTTP client gave it
  bool stalled = false;   // the stall limit cancelled the download
  // The host the failure came from: where a redirect led when the network
  // failed, else the address's own host.
  std::string host;
};

// What a download fetches, as an owner reads it in a failure: "the
// streaming server go2rtc v1.9.14", and what the owner can do instead
// ("place the program go2rtc in /srv/tools by hand").
struct DownloadSubject {
  std::string what;
  std::string instead;
};

// The failure's text after its line's fixed prefix. A reply other than 200
// or a failure of the network reads "<status> from <host>: <what> could not
// be downloaded. <advice>, or <instead>" or "<what> could not be downloaded
// from <host>: <cause>. <advice>, or <instead>", the cause in plain words
// (the name not resolved, the connection refused, no connection, no answer
// in time, the secure connection failed, the connection broke off, no data
// for a while). A failure of our own steps (the file) is its error text.
std::string ExplainDownloadFailure(const DownloadFailure& failure, const DownloadSubject& subject);

// A failed download leaves no file behind, except one that could not be
// made.
std::expected<void, DownloadFailure> DownloadArchive(const ArchiveDownload& job);

// The file's SHA-256 against the expected digest (any case); on a mismatch
// the file is removed and the error is "download checksum mismatch:
// expected <digest>, got <digest>" (or "download write failed: <error>" when
// the file cannot be read).
base::Status VerifyArchiveDigest(const std::filesystem::path& file, const std::string& expected);

}  // namespace tools
