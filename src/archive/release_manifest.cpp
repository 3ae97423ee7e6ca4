/*
 * Fetches the release manifest text after checking its address, refusing replies other than 200
 * and bodies over one megabyte.
 */
#include "archive/release_manifest.h"

#include "base/strings.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/url.h"

namespace archive {

namespace {

constexpr size_t kManifestMaxBytes = 1024 * 1024;

}  // namespace

base::Result<std::string> FetchReleaseManifest(const std::string& url, std::chrono::milliseconds timeout,
                                               const net::Header& headers) {
  if (!net::IsTrustedDownloadAddress(url)) return base::Failf("release manifest address {} is not an https address", base::Quote(url));
  net::ClientRequest request;
  request.url = url;
  request.timeout = timeout;
  request.headers = headers;
  // The client may read one byte past the limit; a body that still had to be cut is refused below
  // rather than returned short.
  request.maxBodyBytes = kManifestMaxBytes + 1;
  auto reply = net::Do(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    // TrimSpace drops the trailing space when StatusText gives no text, so a status of 599 reads
    // "returned 599".
    return base::Failf("release manifest returned {}",
                       base::TrimSpace(fmt::format("{} {}", reply->status, net::StatusText(reply->status))));
  }
  if (reply->bodyCut) return base::Failf("release manifest is larger than {} bytes", kManifestMaxBytes);
  return std::move(reply->body);
}

}  // namespace archive
