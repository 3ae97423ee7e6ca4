#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/header.h"

namespace net {

// One outbound HTTP(S) request. Only http and https URLs are accepted; the
// loopback addresses never go through a proxy; when KIVANDOR_CA_FILE names a
// PEM bundle, its certificates are trusted on top of the system's.
struct ClientRequest {
  enum class Auth { None, Basic, Digest, Any };

  std::string method = "GET";
  std::string url;
  Header headers;
  // The body, when no bodySource is given. A POST or PUT with an empty body
  // is sent with "Content-Length: 0".
  std::string body;
  // A streamed body: fills buf and returns the byte count (0 at the end) or an
  // error that stops the request.
  std::function<base::Result<size_t>(char* buf, size_t size)> bodySource;
  int64_t bodySize = -1;  // size of a streamed body; -1 sends it chunked

  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0 = none
  std::chrono::milliseconds connectTimeout{30000};
  // The transfer ends ("context deadline exceeded") once it has moved fewer
  // than lowSpeedBytes a second for lowSpeedTime; off while either is 0.
  int64_t lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  bool followRedirects = true;  // at most 10; off: a 3xx reply is returned as is
  // HTTPS: a certificate outside its validity dates is accepted (chain and
  // host name are still checked). For asking a server what time it is, when
  // our own clock may be wrong.
  bool ignoreCertificateDates = false;
  std::stop_token stop;         // a stop request ends the exchange with "context canceled"

  // With a value above 0, ClientResponse::body keeps at most this many bytes
  // and the transfer ends once they are in (bodyCut tells); for peers whose
  // replies have a size limit.
  size_t maxBodyBytes = 0;
  // Receives the reply body piece by piece instead of ClientResponse::body;
  // an error from it stops the transfer and is returned.
  std::function<base::Status(std::string_view)> sink;
  // Called once with the final reply's status and headers, before the first
  // piece of its body reaches the sink (so a sink can refuse an error page);
  // an error from it stops the transfer and is returned.
  std::function<base::Status(int status, const Header& headers)> onResponse;
  // Progress as (bytes so far, total or -1 when unknown), called when it changes.
  std::function<void(int64_t done, int64_t total)> onDownloadProgress;
  std::function<void(int64_t done, int64_t total)> onUploadProgress;

  Auth auth = Auth::None;
  std::string username;
  std::string password;
};

struct ClientResponse {
  int status = 0;
  Header headers;
  std::string body;  // empty when a sink was given
  bool bodyCut = false;  // the body went past maxBodyBytes and was cut there
  std::string url;   // the final URL, after redirects
};

// Runs the request. Errors read `<Method> "<url>": <cause>`, such as
// `Get "http://127.0.0.1:9/": dial tcp 127.0.0.1:9: connect: connection refused`;
// a time-out's cause is "context deadline exceeded" and a cancellation's
// "context canceled" (both recognisable with Error::Is).
base::Result<ClientResponse> Do(const ClientRequest& request);

// GET with an optional time-out.
base::Result<ClientResponse> Get(std::string url, std::chrono::milliseconds timeout = {});

// Makes the request's body the content of a file (streamed, size known).
base::Status SetBodyFromFile(ClientRequest& request, const std::filesystem::path& file);

}  // namespace net
