/*
 * Downloads a link into a file with one net::Do request whose callbacks do the work. onResponse
 * checks for status 200, opens the target and reads Content-Length, and sink writes each piece and
 * reports the percent. A failure in those callbacks is kept in ownError and returned as it is. A
 * failure of the request itself is reported with the link's query cut off.
 */
#include "video/download.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "net/http.h"
#include "net/http_client.h"
#include "video/timings.h"

namespace video {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The link as errors show it: a signed link's query is a credential.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

base::Status downloadFile(std::stop_token stop, const std::string& url, const std::string& target,
                          const std::function<void(int percent)>& onPercent) {
  std::unique_ptr<std::FILE, FileCloser> file;
  int64_t total = 0;
  int64_t received = 0;
  std::optional<base::Error> ownError;  // a failure of our own steps, told without the request

  const VideoTimings timings = CurrentVideoTimings();
  net::ClientRequest request;
  request.url = url;
  // Links of the cloud's: they may only lead to the internet (or to the
  // configured storage).
  request.destinations = net::Destinations::PublicOnly;
  request.stop = stop;
  request.lowSpeedBytes = timings.downloadLowSpeedBytes;
  request.lowSpeedTime = timings.downloadLowSpeedTime;
  // The target is opened only after a 200 reply, so a bad status leaves an existing file as it
  // was.
  request.onResponse = [&](int status, const net::Header& headers) -> base::Status {
    if (status != 200) {
      ownError = base::Error(fmt::format("bad status: {} {}", status, net::StatusText(status)));
      return std::unexpected(*ownError);
    }
    file.reset(std::fopen(target.c_str(), "wb"));
    if (!file) {
      ownError = base::Error(fmt::format("open {}: {}", target, std::strerror(errno)));
      return std::unexpected(*ownError);
    }
    const std::string length = headers.Get("Content-Length");
    // A missing or non-numeric Content-Length leaves total at 0, and then no percent is reported.
    std::from_chars(length.data(), length.data() + length.size(), total);
    return base::Ok();
  };
  request.sink = [&](std::string_view piece) -> base::Status {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      ownError = base::Error(fmt::format("write {}: {}", target, std::strerror(errno)));
      return std::unexpected(*ownError);
    }
    received += static_cast<int64_t>(piece.size());
    // Example: 512 of 2048 bytes gives 25. The product is taken in 64 bits before dividing.
    if (total > 0 && onPercent) onPercent(static_cast<int>(received * 100 / total));
    return base::Ok();
  };

  auto reply = net::Do(request);
  // The file is closed here so that close's error can be seen, and release keeps FileCloser from
  // closing it a second time. A close failure is reported only when the request succeeded;
  // otherwise the request's own error is returned.
  if (file && std::fclose(file.release()) != 0 && reply) {
    return base::Failf("close {}: {}", target, std::strerror(errno));
  }
  if (reply) return base::Ok();
  if (ownError) return std::unexpected(*ownError);
  const base::Error& error = reply.error();
  const std::string cause = error.cause() != nullptr ? error.cause()->message() : error.message();
  return base::Failf("Get {}: {}", base::Quote(withoutQuery(url)), cause);
}

}  // namespace video
