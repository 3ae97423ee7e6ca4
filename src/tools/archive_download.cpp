/*
 * Downloads one archive over HTTP into a newly created file and turns a failure into words for the
 * user. Download runs one request: its response callback checks the status and creates the file,
 * and its sink appends each piece, with a stall watch touched on every sign of data. stage_
 * records how far the exchange got, and failureOf reads that stage to pick the failure's text.
 * ExplainDownloadFailure phrases a failure by its stage or network cause, and VerifyArchiveDigest
 * checks the finished file against an expected SHA-256 hex digest.
 */
#include "tools/archive_download.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/digest.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/stall_watch.h"
#include "net/url.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string hostOf(const std::string& url) {
  // Falls back to the whole url when it does not parse or has no host.
  auto parts = net::ParseAddress(url);
  return parts && !parts->host.empty() ? parts->host : url;
}

// The text of the error the network gave, without the request's context.
const std::string& innermostMessage(const base::Error& error) {
  // Follows the cause chain to its end; an error without a cause gives its own message.
  const base::Error* e = &error;
  while (e->cause() != nullptr) e = e->cause();
  return e->message();
}

constexpr const char* kCheckConnection = "Check the internet connection";

// A failure of the network in plain words, with what to check first.
struct NetworkCause {
  std::string words;
  const char* advice = kCheckConnection;
};

std::optional<NetworkCause> networkCause(const DownloadFailure& failure) {
  // A stall is checked first, so a stalled transfer is told as stopped whatever fault the network
  // gave. An error that is no TransferFault yields nothing, and the caller falls back to the plain
  // text.
  if (failure.stalled) return NetworkCause{"the download stopped: " + failure.text};
  const auto* fault = failure.error.As<net::TransferFault>();
  if (fault == nullptr) return std::nullopt;
  using Kind = net::TransferFault::Kind;
  switch (fault->kind) {
    case Kind::NameNotResolved: return NetworkCause{"the name could not be resolved"};
    case Kind::Refused: return NetworkCause{"the connection was refused"};
    case Kind::Unreachable: return NetworkCause{"there is no connection to it"};
    case Kind::TimedOut: return NetworkCause{"it did not answer in time"};
    // A wrong clock makes every certificate look invalid.
    case Kind::Tls:
      return NetworkCause{"the secure connection failed (" + innermostMessage(failure.error) + ")",
                          "Check the internet connection and the computer's date and time"};
    case Kind::BrokenOff: return NetworkCause{"the connection broke off"};
    case Kind::Other: break;
  }
  return NetworkCause{innermostMessage(failure.error)};
}

std::string whatToDo(const char* advice, const DownloadSubject& subject) {
  // Example: advice "Try again later" with instead "copy it by hand" gives "Try again later, or
  // copy it by hand".
  return subject.instead.empty() ? std::string(advice) : fmt::format("{}, or {}", advice, subject.instead);
}

// One exchange, through the reply's stages; a failure is told by the stage
// it happened in.
class Download {
 public:
  explicit Download(const ArchiveDownload& job) : job_(job) {
    // A limit of zero or less leaves no watch, so the transfer can never be counted as stalled.
    if (job.stallLimit.count() > 0) watch_.emplace(job.stallLimit);
  }

  std::expected<void, DownloadFailure> Run() {
    net::ClientRequest request;
    request.url = job_.url;
    if (!job_.userAgent.empty()) request.headers.Set("User-Agent", job_.userAgent);
    request.timeout = job_.timeout;
    request.destinations = job_.destinations;
    if (watch_) request.stop = watch_->token();
    request.onResponse = [this](int status, const net::Header& headers) { return begin(status, headers); };
    request.sink = [this](std::string_view piece) { return write(piece); };
    auto reply = net::Do(request);
    // The file is closed before the reply is judged; a close failure replaces the reply only when
    // the exchange itself succeeded, so an earlier error is kept.
    if (file_ && std::fclose(file_.release()) != 0 && reply) {
      stage_ = DownloadFailure::Stage::Close;
      reply = base::Failf("close {}: {}", job_.file.string(), std::strerror(errno));
    }
    if (reply) return {};
    // A partial file from the Body or Close stage is removed; at Status or CreateFile this run
    // wrote no data to it.
    if (stage_ == DownloadFailure::Stage::Body || stage_ == DownloadFailure::Stage::Close) {
      std::error_code ec;
      fs::remove(job_.file, ec);
    }
    return std::unexpected(failureOf(reply.error()));
  }

 private:
  using Stage = DownloadFailure::Stage;

  void heard() {
    if (watch_) watch_->Touch();
  }

  base::Status begin(int status, const net::Header& headers) {
    heard();
    if (status != 200) {
      stage_ = Stage::Status;
      // Example: status 404 gives "404" followed by StatusText's words; when StatusText is empty
      // the trim leaves just "404".
      statusText_ = std::string(base::TrimSpace(fmt::format("{} {}", status, net::StatusText(status))));
      return base::Fail(statusText_);
    }
    stage_ = Stage::CreateFile;
    // A new file every time: whatever had the name (a link too) goes first.
    std::error_code ec;
    fs::remove(job_.file, ec);
    // The "x" mode makes fopen fail if the name appeared again between the removal and the open,
    // instead of writing through it.
    file_.reset(std::fopen(job_.file.c_str(), "w+bx"));
    if (!file_) return base::Failf("open {}: {}", job_.file.string(), std::strerror(errno));
    stage_ = Stage::Body;
    const std::string lengthText = headers.Get("Content-Length");
    // A missing or unparsable length leaves length_ at 0, and 0 is what onProgress then gets as
    // the total.
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length_);
    return base::Ok();
  }

  base::Status write(std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
      return base::Failf("write {}: {}", job_.file.string(), std::strerror(errno));
    }
    heard();
    // A running total: pieces of 4096 and 1000 bytes report 4096, then 5096.
    received_ += piece.size();
    if (job_.onProgress) job_.onProgress(received_, length_);
    return base::Ok();
  }

  // Our own steps' failures are told without the request's context.
  DownloadFailure failureOf(const base::Error& error) const {
    DownloadFailure failure;
    failure.stage = stage_;
    failure.error = error;
    failure.host = hostOf(job_.url);
    if (const auto* fault = error.As<net::TransferFault>(); fault != nullptr && !fault->host.empty()) {
      failure.host = fault->host;
    }
    // The status text wins over a stall, and a stall over the error's own words. Past the Request
    // stage the first cause's message is used when there is one, which drops the outer context.
    if (stage_ == Stage::Status) {
      failure.text = statusText_;
    } else if (watch_ && watch_->stalled()) {
      failure.stalled = true;
      failure.text = fmt::format("no data received for {} ms", job_.stallLimit.count());
    } else if (stage_ == Stage::Request) {
      failure.text = error.message();
    } else {
      failure.text = error.cause() != nullptr ? error.cause()->message() : error.message();
    }
    return failure;
  }

  const ArchiveDownload& job_;
  std::optional<net::StallWatch> watch_;
  Stage stage_ = Stage::Request;
  std::string statusText_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  uint64_t length_ = 0;
  uint64_t received_ = 0;
};

}  // namespace

std::expected<void, DownloadFailure> DownloadArchive(const ArchiveDownload& job) { return Download(job).Run(); }

std::string ExplainDownloadFailure(const DownloadFailure& failure, const DownloadSubject& subject) {
  // Example: a Status failure "503" from host h reads "503 from h: <what> could not be downloaded.
  // Try again later", plus the subject's alternative when it has one.
  if (failure.stage == DownloadFailure::Stage::Status) {
    return fmt::format("{} from {}: {} could not be downloaded. {}", failure.text, failure.host, subject.what,
                       whatToDo("Try again later", subject));
  }
  if (auto cause = networkCause(failure)) {
    return fmt::format("{} could not be downloaded from {}: {}. {}", subject.what, failure.host, cause->words,
                       whatToDo(cause->advice, subject));
  }
  // Neither a status nor a network cause: the stage's own text is returned as it stands.
  return failure.text;
}

base::Status VerifyArchiveDigest(const fs::path& file, const std::string& expected) {
  auto digest = base::FileSHA256Hex(file.string());
  // The case of the hex digits is ignored. On a mismatch or a failed read the file is removed, so
  // no unverified file is left under the name.
  if (digest && base::EqualFold(*digest, expected)) return base::Ok();
  std::error_code ec;
  fs::remove(file, ec);
  if (!digest) return base::Fail("download write failed: " + digest.error().message());
  return base::Failf("download checksum mismatch: expected {}, got {}", expected, *digest);
}

}  // namespace tools
