/*
 * NewClient checks the base address and keeps only its lower-cased scheme and its host and port as
 * the origin, and Client::exchange prefixes that origin to each operation's path. exchange sends
 * the request with the bearer token and follows redirects itself, each hop checked by
 * followRedirect against the first request's origin and counted against kMaxRedirects. One
 * deadline, the earlier of the context's and the client's own, bounds all hops. The final reply is
 * then sorted: too large is refused, a 2xx body goes to the caller's decoder, and any other body
 * must be the JSON error record, which becomes an APIError.
 */
#include "cloud/client.h"

#include <cstdlib>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "api/json.h"
#include "auth/auth.h"
#include "base/env.h"
#include "base/strings.h"
#include "cloud/json_reply.h"
#include "net/http_client.h"

namespace cloud {

namespace {

namespace urls = boost::urls;

// Bytes of the trimmed reply body quoted in a non-JSON format error.
constexpr size_t kExcerptBytes = 240;

std::string lower(urls::string_view s) { return base::ToLower(std::string_view(s.data(), s.size())); }

// The host without port and brackets, lower-cased.
std::string bareHost(const urls::url_view& url) {
  std::string host = lower(url.encoded_host());
  // Brackets are dropped so that an IPv6 literal compares as written, for example "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isAllowedCloudBaseURL(const urls::url_view& url) {
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  const std::string scheme = lower(url.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host = bareHost(url);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Same scheme and host (port included), regardless of letter case.
bool sameOrigin(const urls::url_view& a, const urls::url_view& b) {
  return base::EqualFold(std::string_view(a.scheme().data(), a.scheme().size()),
                         std::string_view(b.scheme().data(), b.scheme().size())) &&
         lower(a.encoded_host_and_port()) == lower(b.encoded_host_and_port());
}

// "Get", "Post": the operation as it starts a transport error.
std::string operationName(std::string_view method) {
  // "POST" becomes "Post": lower-cased, then the first letter is raised again.
  std::string op = base::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

struct ErrorBody {
  struct Detail {
    std::string message;
    static constexpr auto jsonFields() { return std::tuple{api::field("message", &Detail::message)}; }
  };
  std::string code;
  Detail error;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("code", &ErrorBody::code), api::field("error", &ErrorBody::error)};
  }
};

// One request as it goes out, changed by the redirects it follows.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
};

// Only these statuses, and only with a non-empty Location, lead to another hop; any other 3xx
// reply is treated as the final reply.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that follows a redirect to location, checked against the
// first request; the error is the transport failure's cause.
base::Result<Hop> followRedirect(const Hop& current, int status, const std::string& location,
                                 const std::vector<std::string>& via) {
  const urls::url_view from(current.url);
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return base::Failf("failed to parse Location header {}", base::Quote(location));
  urls::url next;
  if (!urls::resolve(from, *reference, next)) {
    return base::Failf("failed to parse Location header {}", base::Quote(location));
  }
  Hop hop{current.method, std::string(next.buffer()), current.body};
  const auto fail = [&](const char* reason) {
    return std::unexpected(base::Error(
        fmt::format("{} {}: {}", operationName(current.method), base::Quote(hop.url), reason), base::Error(reason)));
  };
  // The origin is compared with via.front(), the first request, so a chain of redirects cannot
  // drift to another host one hop at a time.
  if (!sameOrigin(next, urls::url_view(via.front()))) return fail(kRedirectChangedOrigin);
  // via already holds the hop just sent. With kMaxRedirects 4, the fifth request's redirect finds
  // five entries and fails, so at most four redirects are followed.
  if (via.size() >= static_cast<size_t>(kMaxRedirects) + 1) return fail(kTooManyRedirects);
  // For 301, 302 and 303 a method other than GET or HEAD becomes GET and the body is dropped; 307
  // and 308 keep both the method and the body.
  if (status == 301 || status == 302 || status == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body.reset();
  }
  return hop;
}

// The error for a reply body that is not the JSON it should be.
base::Error responseFormatError(const std::string& method, const std::string& url, int status,
                                const std::string& contentType, std::string_view body, const base::Error& cause) {
  // The body is trimmed, then cut to 240 bytes with "..." appended so the error text stays short.
  std::string excerpt(base::TrimSpace(body));
  if (excerpt.size() > kExcerptBytes) excerpt = excerpt.substr(0, kExcerptBytes) + "...";
  return base::Error(fmt::format("Kivandor Cloud returned non-JSON response: {} {} returned HTTP {} {}, body {}: {}",
                                 method, url, status, base::Quote(contentType), base::Quote(excerpt),
                                 cause.message()),
                     cause);
}

}  // namespace

std::string APIError::Error() const {
  return fmt::format("Kivandor Cloud returned HTTP {} ({}): {}", StatusCode, Code, Message);
}

base::Status Client::exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<std::string>& body, const Decoder& decode) const {
  // Any path of the base address is gone from origin_, so the operation's path is the whole path.
  Hop hop{std::string(method), origin_ + std::string(path), body};
  if (!urls::parse_uri(hop.url)) {
    return base::FailWrap("create Kivandor Cloud request",
                          base::Error(fmt::format("parse {}: invalid URL", base::Quote(hop.url))));
  }
  // The earlier deadline wins. For example, a context deadline 30 s away with a 10 s timeout gives
  // a deadline 10 s away.
  std::optional<base::Context::Clock::time_point> deadline = ctx.deadline;
  if (timeout_.count() > 0) {
    const auto own = base::Context::Clock::now() + timeout_;
    if (!deadline || own < *deadline) deadline = own;
  }

  std::vector<std::string> via;
  net::ClientResponse reply;
  for (;;) {
    net::ClientRequest request;
    request.method = hop.method;
    request.url = hop.url;
    // The headers are rebuilt for each hop, so the token goes to every redirect target;
    // followRedirect lets only same-origin targets through.
    request.headers.Set("Authorization", "Bearer " + token_);
    request.headers.Set("Accept", "application/json");
    if (hop.body) {
      request.headers.Set("Content-Type", "application/json");
      request.body = *hop.body;
    }
    // Redirects are handled in the loop below so that each target's origin can be checked before
    // the token is sent there.
    request.followRedirects = false;
    // One byte more than the limit is read, so a body of exactly the limit is accepted while a
    // longer one is detected and refused after the loop.
    request.maxBodyBytes = kMaxResponseBytes + 1;
    request.stop = ctx.stop;
    // Calls in a row (a scan's registration, its order look-up) reuse one
    // connection and TLS session instead of a handshake each.
    request.pool = &net::PeerConnections();
    if (deadline) {
      // Rounding up keeps a remaining 0.3 ms as 1 ms rather than 0; a deadline already passed
      // fails here without sending anything.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      if (left.count() <= 0) {
        return base::FailWrap("call Kivandor Cloud",
                              base::Error(fmt::format("{} {}: context deadline exceeded", operationName(hop.method),
                                                      base::Quote(hop.url)),
                                          base::Error("context deadline exceeded")));
      }
      request.timeout = left;
    }
    // Set when the reply's headers arrive, so that a failure after that point is reported as
    // reading the response rather than calling the service.
    bool replyStarted = false;
    request.onResponse = [&](int, const net::Header&) {
      replyStarted = true;
      return base::Ok();
    };
    auto done = net::Do(request);
    via.push_back(hop.url);
    if (!done) {
      return base::FailWrap(replyStarted ? "read Kivandor Cloud response" : "call Kivandor Cloud", done.error());
    }
    const std::string location = done->headers.Get("Location");
    if (!isFollowedRedirect(done->status) || location.empty()) {
      reply = std::move(*done);
      break;
    }
    auto next = followRedirect(hop, done->status, location, via);
    if (!next) return base::FailWrap("call Kivandor Cloud", next.error());
    hop = std::move(*next);
  }

  // The size is checked before the status, so an oversized error reply also yields
  // kResponseTooLarge.
  if (reply.bodyCut || reply.body.size() > kMaxResponseBytes) return base::Fail(kResponseTooLarge);
  const std::string contentType = reply.headers.Get("Content-Type");
  // The decoder's error is wrapped into the format error together with the method, the final URL,
  // the status, the content type and an excerpt of the body.
  if (reply.status >= 200 && reply.status <= 299) {
    if (auto decoded = decode(reply.body); !decoded) {
      return std::unexpected(
          responseFormatError(hop.method, hop.url, reply.status, contentType, reply.body, decoded.error()));
    }
    return base::Ok();
  }
  // A non-2xx reply must be a single JSON value; members beyond code and error.message are
  // skipped. An empty body fails as "unexpected end of JSON input" and gives the format error
  // rather than an APIError.
  ErrorBody error;
  if (auto decoded = decodeWhole(reply.body, error); !decoded) {
    return std::unexpected(
        responseFormatError(hop.method, hop.url, reply.status, contentType, reply.body, decoded.error()));
  }
  APIError apiError{reply.status, error.code, error.error.message};
  // The APIError travels as the error's detail, so callers can recover the status and code.
  return std::unexpected(base::Error::WithDetail(apiError.Error(), apiError));
}

base::Result<Client> NewClient(std::string_view baseURL, std::string_view token, std::chrono::milliseconds timeout) {
  // A base address or token that is empty or only white space counts as not configured rather than
  // invalid.
  if (base::TrimSpace(baseURL).empty() || base::TrimSpace(token).empty()) return base::Fail(kNotConfigured);
  auto parsed = urls::parse_uri(urls::string_view(baseURL.data(), baseURL.size()));
  // The address is refused when it does not parse, has a disallowed scheme or host, carries user
  // info or a fragment, or has a non-empty query; a bare "?" passes.
  if (!parsed || !isAllowedCloudBaseURL(*parsed) || parsed->has_userinfo() ||
      (parsed->has_query() && !parsed->encoded_query().empty()) || parsed->has_fragment()) {
    return base::Fail(kInvalidBaseURL);
  }
  Client client;
  // Only the scheme is lower-cased here; the host and port are kept as written.
  client.origin_ = lower(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  client.token_ = std::string(token);
  client.timeout_ = timeout;
  return client;
}

std::string BaseURL() {
  return base::GetenvOr(kBaseURLVariable, kDefaultBaseURL);
}

base::Result<Client> NewDeviceClient(std::chrono::milliseconds timeout) {
  auto token = auth::GetDeviceAccessToken();
  // The token's error is passed on unchanged, without wrapping.
  if (!token) return std::unexpected(token.error());
  return NewClient(BaseURL(), *token, timeout);
}

}  // namespace cloud
