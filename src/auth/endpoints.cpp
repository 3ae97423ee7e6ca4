/*
 * Resolves the cloud endpoint addresses, checks them, decodes token replies into a DeviceSession
 * and posts JSON to the cloud. endpointURL runs envOrDefault and then validatedHTTPSURL. A blank
 * override therefore falls back to the built-in address, while a malformed override fails instead
 * of falling back. postJSON is the one way requests go out. Its body cap of kMaxTokenReply plus
 * one byte lets replyTooLong tell a reply that was cut short from one that exactly fits.
 */
#include "auth/endpoints.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "api/json.h"
#include "base/env.h"
#include "base/strings.h"

namespace auth {

namespace {

// sessionFromTokenReply refuses replies whose expiresIn is below this many seconds, so zero and
// negative lifetimes fail as well.
constexpr int64_t kMinExpiresIn = 60;
// Far beyond any real token; keeps the expiry arithmetic in range.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 365 * 24 * 3600;

struct TokenAccount {
  std::string displayName;
  std::string email;
  std::string photoURL;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("displayName", &TokenAccount::displayName),
                      api::field("email", &TokenAccount::email), api::field("photoURL", &TokenAccount::photoURL)};
  }
};

// While expiresIn keeps its default of 0, the reply fails the minimum-lifetime check.
struct TokenReply {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;
  std::string deviceId;
  TokenAccount account;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("accessToken", &TokenReply::accessToken),
                      api::field("refreshToken", &TokenReply::refreshToken),
                      api::field("expiresIn", &TokenReply::expiresIn), api::field("deviceId", &TokenReply::deviceId),
                      api::field("account", &TokenReply::account)};
  }
};

// Only non-empty members are copied, so an account with no fields becomes an empty JSON object
// rather than one holding empty strings.
api::Json accountMap(const TokenAccount& account) {
  api::Json map = api::Json::object();
  if (!account.displayName.empty()) map["displayName"] = account.displayName;
  if (!account.email.empty()) map["email"] = account.email;
  if (!account.photoURL.empty()) map["photoURL"] = account.photoURL;
  return map;
}

}  // namespace

std::string envOrDefault(const Endpoint& endpoint) {
  const std::string value = base::Getenv(endpoint.variable);
  const std::string_view trimmed = base::TrimSpace(value);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(kCloudWebOrigin) + std::string(endpoint.path);
}

base::Result<std::string> validatedHTTPSURL(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || base::ToLower(url->scheme()) != "https" || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_fragment()) {
    return base::Fail(std::string(kInvalidEndpoint));
  }
  return std::string(address);
}

base::Result<std::string> endpointURL(const Endpoint& endpoint) { return validatedHTTPSURL(envOrDefault(endpoint)); }

std::optional<DeviceSession> sessionFromTokenReply(std::string_view body, std::string_view deviceId,
                                                   base::Time receivedAt) {
  TokenReply reply;
  if (!api::DecodeLenient(body, reply)) return std::nullopt;
  if (reply.accessToken.empty() || reply.refreshToken.empty() || reply.expiresIn < kMinExpiresIn ||
      reply.deviceId != deviceId) {
    return std::nullopt;
  }
  // Example: a reply of 10^12 seconds is cut to 3,153,600,000 seconds before being added to
  // receivedAt.
  const int64_t expiresIn = std::min(reply.expiresIn, kMaxExpiresIn);
  return DeviceSession{std::move(reply.accessToken), std::move(reply.refreshToken),
                       receivedAt + std::chrono::seconds(expiresIn), std::move(reply.deviceId),
                       accountMap(reply.account)};
}

base::Result<net::ClientResponse> postJSON(const std::string& url, const api::Json& body,
                                           std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Content-Type", "application/json");
  request.body = api::EncodeJSON(body);
  request.timeout = timeout;
  request.followRedirects = false;
  // One byte past the limit is enough for replyTooLong to see that the reply did not fit.
  request.maxBodyBytes = kMaxTokenReply + 1;
  return net::Do(request);
}

}  // namespace auth
