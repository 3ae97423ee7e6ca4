#pragma once

// The cloud endpoints of the device session and pairing, and the one way the
// module talks to them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/fields.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http_client.h"

namespace auth {

// The cloud's web origin that the built-in endpoint addresses are made from.
inline constexpr std::string_view kCloudWebOrigin = "https://app.kivandor.com";

struct Endpoint {
  const char* variable;
  std::string_view path;  // on the cloud's web origin
};
inline constexpr Endpoint kConnectEndpoint{"KIVANDOR_CONNECT_URL", "/connect"};
inline constexpr Endpoint kRedirectEndpoint{"KIVANDOR_OAUTH_REDIRECT_URI", "/recorder/callback"};
inline constexpr Endpoint kTokenEndpoint{"KIVANDOR_OAUTH_TOKEN_URL", "/api/kivandor/oauth/token"};
inline constexpr Endpoint kRefreshEndpoint{"KIVANDOR_OAUTH_REFRESH_URL", "/api/kivandor/oauth/refresh"};
inline constexpr Endpoint kRevokeEndpoint{"KIVANDOR_OAUTH_REVOKE_URL", "/api/kivandor/oauth/revoke"};

inline constexpr std::string_view kInvalidEndpoint = "invalid Kivandor HTTPS endpoint";

// The variable's value trimmed of white space, or the built-in address when
// that is empty. Read at each use.
std::string envOrDefault(const Endpoint& endpoint);
// The address when it is an absolute https URL with a host and without user
// information or fragment; otherwise kInvalidEndpoint.
base::Result<std::string> validatedHTTPSURL(std::string_view address);
// envOrDefault, then validatedHTTPSURL.
base::Result<std::string> endpointURL(const Endpoint& endpoint);

// The session a token reply gives.
struct DeviceSession {
  std::string accessToken;
  std::string refreshToken;
  base::Time expiresAt;
  std::string deviceId;
  api::Json account = api::Json::object();  // "displayName", "email", "photoURL" when not empty
};

// The session of a valid token reply for the device id that the request
// sent; none when the body does not decode, a token is empty, "expiresIn"
// is under 60 or the reply names another device.
std::optional<DeviceSession> sessionFromTokenReply(std::string_view body, std::string_view deviceId,
                                                   base::Time receivedAt);

// Replies of the token, refresh and revoke endpoints are read up to this
// size; a longer one is refused.
inline constexpr size_t kMaxTokenReply = 1024 * 1024;

// POSTs the JSON body with "Accept" and "Content-Type" application/json,
// following no redirect (a redirect must not carry a code, verifier or
// refresh token anywhere else), within the time-out. The body read is cut
// one byte past kMaxTokenReply.
base::Result<net::ClientResponse> postJSON(const std::string& url, const api::Json& body,
                                           std::chrono::milliseconds timeout);

inline bool replyTooLong(const net::ClientResponse& reply) { return reply.body.size() > kMaxTokenReply; }

}  // namespace auth
