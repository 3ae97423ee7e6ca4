#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/destinations.h"
#include "net/header.h"

namespace net {

// What outbound requests to the same peers share: connections left open
// after a reply for the next request to the same origin, TLS sessions and
// resolved names. A request through a pool (ClientRequest::pool) goes over
// a connection the pool keeps when one fits and leaves its own there
// afterwards; requests at the same time each take a set of connections of
// their own, and the pool keeps a few such sets between requests. Anything
// else about a request (its time-outs, redirects, certificates) is as
// without a pool.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The one pool of the service's API peers: the Kivandor cloud and the
// order-management service. It lasts as long as the process.
ConnectionPool& PeerConnections();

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
  // With both above 0, a transfer slower than lowSpeedBytes per second for
  // lowSpeedTime ends with "transfer too slow: ...": a dead peer cannot hold
  // a request that has no overall time-out.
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

  // Keeps the connection for later requests (see ConnectionPool); none: the
  // connection is closed when the request ends.
  ConnectionPool* pool = nullptr;

  // Where the request may connect (net/destinations.h): checked on the
  // address of every connection it opens, after the name is resolved, and
  // at every redirect, whose origin decides the configured-peer exception.
  // A refusal ends the request with an error carrying DestinationRefused. A
  // request with a rule other than Any goes without a proxy (the address
  // checked is the address reached) and never through a pool (a pooled
  // connection was opened under another request's rule).
  Destinations destinations = Destinations::Any;
};

struct ClientResponse {
  int status = 0;
  Header headers;
  std::string body;  // empty when a sink was given
  bool bodyCut = false;  // the body went past maxBodyBytes and was cut there
  std::string url;   // the final URL, after redirects
};

// Why an exchange got no reply, or lost it half-way, for callers that tell a
// person what to do about it. The errors of Do that the network caused carry
// it (Error::As<TransferFault>()); a cancellation and the errors of the
// caller's own callbacks do not.
struct TransferFault {
  enum class Kind {
    NameNotResolved,  // the host's name has no address, or no name server answered
    Refused,          // the host answered, but nothing takes connections there
    Unreachable,      // no route to the host, or it never answered the connection
    TimedOut,         // the connection or the transfer ran out of time
    Tls,              // the secure connection could not be set up or verified
    BrokenOff,        // the connection ended before the reply was whole
    Other,
  };
  Kind kind = Kind::Other;
  std::string host;  // the host the exchange was with when it failed (after redirects)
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
