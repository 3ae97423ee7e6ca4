/*
 * Makes the module's HTTP calls to the external service. newRequest builds each request with the
 * bearer token, the Organization header, the time-out and no redirects. doJSON gathers a whole
 * reply for decoding, while doRequest streams one to a RelayTarget. The two public callers fetch
 * the access token and make the call. On a 401 or 403, they renew the token through
 * auth::EnsureAccessTokenLifespan and make the call once more. Error replies become UpstreamError
 * details holding the status and up to kMaxErrorBody bytes of body.
 */
#include "externalapi/client.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "auth/auth.h"
#include "base/env.h"
#include "base/strings.h"
#include "externalapi/externalapi.h"
#include "net/http_client.h"

namespace externalapi {

namespace {

using namespace std::chrono_literals;

// The lifespan asked of auth when renewing a refused token.
constexpr auto kRenewedTokenLifespan = 24h;
// The reason a transfer was ended on purpose (an error body read far
// enough, a refusal to be sent again).
constexpr const char* kEnoughRead = "external API reply read far enough";

bool refused(int status) { return status == 401 || status == 403; }

// Headers of every call; redirects are not followed, so that the token and
// the organisation never go to another address.
net::ClientRequest newRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                              const std::string& organizationID, const std::string& token) {
  net::ClientRequest request;
  request.method = std::string(method);
  request.url = joinURL(BaseURL(), path);
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Accept-Language", "vi");
  request.headers.Set("Authorization", "Bearer " + token);
  request.headers.Set("Organization", organizationID);
  request.followRedirects = false;
  request.stop = ctx.stop;
  request.pool = &net::PeerConnections();
  request.timeout = kCallTimeout;
  // A context deadline shorter than kCallTimeout shortens the time-out: 4 s left gives 4 s, and a
  // deadline already passed gives 1 ms.
  if (auto left = ctx.Remaining(); left && *left < request.timeout) request.timeout = std::max(*left, 1ms);
  return request;
}

base::Error upstreamError(int status, std::string_view body) {
  // The body is cut to kMaxErrorBody bytes first, then trimmed.
  UpstreamError error{status, std::string(base::TrimSpace(body.substr(0, kMaxErrorBody)))};
  return base::Error::WithDetail(error.Error(), error);
}

// One GET: 2xx decoded, anything else an UpstreamError.
base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::string& organizationID, const std::string& token, const Decoder& decode) {
  net::ClientRequest request = newRequest(ctx, method, path, organizationID, token);
  int status = 0;
  std::string body;
  // The sink below reads the status recorded here to tell error replies from 2xx ones.
  request.onResponse = [&](int s, const net::Header&) {
    status = s;
    return base::Ok();
  };
  request.sink = [&](std::string_view piece) -> base::Status {
    body.append(piece);
    // Error bodies stop once kMaxErrorBody bytes are held, and the last piece may carry them past
    // it. 2xx bodies are read in full.
    if ((status < 200 || status > 299) && body.size() >= kMaxErrorBody) return base::Fail(kEnoughRead);
    return base::Ok();
  };
  auto reply = net::Do(request);
  // A transfer ended with kEnoughRead is not a failure; the status and the body gathered so far
  // are used.
  if (!reply && !reply.error().Is(kEnoughRead)) return std::unexpected(reply.error());
  if (status >= 200 && status <= 299) {
    if (auto decoded = decode(body); !decoded) return base::FailWrap("decode external API response", decoded.error());
    return base::Ok();
  }
  return std::unexpected(upstreamError(status, body));
}

// One relayed request. With mayRefuse, a 401 or 403 is not relayed: its
// status comes back instead (0 otherwise).
base::Result<int> doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                            const std::string& organizationID, const std::string& token, const std::string& body,
                            const std::string& contentType, const RelayTarget& target, bool mayRefuse) {
  net::ClientRequest request = newRequest(ctx, method, path, organizationID, token);
  request.body = body;
  if (!contentType.empty()) request.headers.Set("Content-Type", contentType);
  int refusedWith = 0;
  // A refusal fails before target.start is called, so nothing of the refused reply reaches the
  // target, and the retried reply can be relayed from its start.
  request.onResponse = [&](int status, const net::Header& headers) -> base::Status {
    if (mayRefuse && refused(status)) {
      refusedWith = status;
      return base::Fail(kEnoughRead);
    }
    return target.start(status, headers);
  };
  request.sink = target.body;
  auto reply = net::Do(request);
  // Checked before reply, since a refusal also ends the transfer with an error.
  if (refusedWith != 0) return refusedWith;
  if (!reply) return std::unexpected(reply.error());
  return 0;
}

}  // namespace

std::string UpstreamError::Error() const {
  if (Body.empty()) return fmt::format("External API returned status {}", StatusCode);
  return fmt::format("External API returned status {}: {}", StatusCode, Body);
}

std::string BaseURL() {
  return base::GetenvOr(kBaseURLVariable, kDefaultBaseURL);
}

// Slashes are stripped from both sides of the join: "a/" and "/b" give "a/b".
std::string joinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

base::Result<std::string> currentOrganizationID() {
  // Having no provider counts as id 0.
  const int64_t id = OrganizationIDProvider ? OrganizationIDProvider() : 0;
  if (id <= 0) return base::Fail("organization ID is not available");
  return std::to_string(id);
}

base::Status doAuthenticatedJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const std::string& organizationID, const Decoder& decode) {
  auto token = auth::GetAccessToken();
  if (!token) return std::unexpected(token.error());
  auto first = doJSON(ctx, method, path, organizationID, *token, decode);
  const UpstreamError* upstream = first ? nullptr : first.error().As<UpstreamError>();
  // Only an UpstreamError with 401 or 403 is retried. Transport errors, decode errors and other
  // statuses return the first result.
  if (upstream == nullptr || !refused(upstream->StatusCode)) return first;
  auto renewed = auth::EnsureAccessTokenLifespan(kRenewedTokenLifespan);
  // If renewal fails, the first refusal is returned rather than the renewal error.
  if (!renewed) return first;
  return doJSON(ctx, method, path, organizationID, *renewed, decode);
}

base::Status doAuthenticatedRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::string& organizationID, const std::string& body,
                                    const std::string& contentType, const RelayTarget& target) {
  auto token = auth::GetAccessToken();
  if (!token) return std::unexpected(token.error());
  auto first = doRequest(ctx, method, path, organizationID, *token, body, contentType, target, true);
  if (!first) return std::unexpected(first.error());
  if (*first == 0) return base::Ok();
  auto renewed = auth::EnsureAccessTokenLifespan(kRenewedTokenLifespan);
  // Here the renewal error is returned, wrapped with the refused status, because the refused reply
  // was never relayed.
  if (!renewed) {
    return std::unexpected(base::Wrap(fmt::format("failed to refresh token after upstream status {}", *first),
                                      renewed.error()));
  }
  // mayRefuse is false, so a second 401 or 403 is relayed to the target like any other status.
  auto second = doRequest(ctx, method, path, organizationID, *renewed, body, contentType, target, false);
  if (!second) return std::unexpected(second.error());
  return base::Ok();
}

}  // namespace externalapi
