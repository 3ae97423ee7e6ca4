/*
 * Fakes the cloud's side of device pairing for tests. The connect route issues a one-time
 * authorization code bound to a PKCE challenge, a device and a redirect address. The token route
 * trades that code for an access and refresh token pair, the refresh route rotates a refresh
 * token, and the revoke route deactivates one. All state sits in maps guarded by mu_, and
 * mintTokensLocked builds every token reply, so it must run with mu_ held. Control routes and the
 * public setters let tests change later replies, seed sessions and see which refresh tokens are
 * active or revoked.
 */
#include "fakes/cloud_oauth.h"

#include <cstdlib>

#include "base/base64.h"
#include "base/crypto.h"
#include "fakes/cloud.h"
#include "net/url.h"

namespace fakes {

namespace {

// The 24 random bytes become 48 hex characters after the prefix, so "rt_" gives a 51-character
// token.
std::string randomToken(const char* prefix) { return prefix + base::HexEncode(*base::RandomBytes(24)); }

// A missing key or a non-string value reads as an empty string instead of throwing.
std::string text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Token and refresh failures share this body and differ only in status: 400 for the token route,
// 401 for the refresh route.
void invalidGrant(net::ResponseWriter& w, int status) { WriteJSON(w, status, {{"error", "invalid_grant"}}); }

}  // namespace

OAuthService::OAuthService(FakeCloud& cloud) {
  cloud.Route("GET", kConnectPath, [this](net::ResponseWriter& w, net::Request& r) {
    const std::string redirect = r.query("redirect_uri");
    const std::string state = r.query("state");
    const std::string challenge = r.query("code_challenge");
    const std::string deviceId = r.query("device_id");
    // Every parameter must be present, and three must have fixed values; on failure nothing is
    // stored, so no usable code exists.
    if (r.query("response_type") != "code" || r.query("client_id") != "kivandor-recorder" ||
        r.query("code_challenge_method") != "S256" || redirect.empty() || state.empty() || challenge.empty() ||
        deviceId.empty() || r.query("device_name").empty()) {
      return WriteJSON(w, 400, {{"error", "invalid_request"}});
    }
    const std::string code = randomToken("code_");
    {
      std::lock_guard lock(mu_);
      // The token route must present this challenge, device and redirect address again. Each
      // connect adds a separate grant under its own code.
      grants_[code] = Grant{challenge, deviceId, redirect};
    }
    // A redirect address that already has a query gets "&", so "/cb?x=1" becomes
    // "/cb?x=1&code=…&state=…", while "/cb" becomes "/cb?code=…".
    const char separator = redirect.find('?') == std::string::npos ? '?' : '&';
    w.Header().Set("Location", redirect + separator +
                                   net::EncodeQuery({{"code", code}, {"state", state}}));
    w.WriteHeader(302);
  });

  cloud.Route("POST", kTokenPath, [this](net::ResponseWriter& w, net::Request& r) {
    // With exceptions off, bad JSON parses to a discarded value, and is_object rejects it.
    const auto body = nlohmann::json::parse(r.body(), nullptr, false);
    if (!body.is_object() || text(body, "grantType") != "authorization_code") return invalidGrant(w, 400);
    std::lock_guard lock(mu_);
    const auto grant = grants_.find(text(body, "code"));
    if (grant == grants_.end()) return invalidGrant(w, 400);
    const Grant given = grant->second;
    // The grant is erased before the checks below, so a right code with a wrong verifier, device
    // or redirect still uses it up, and a retry fails at the lookup.
    grants_.erase(grant);  // used once, whatever follows
    const std::string verifier = text(body, "codeVerifier");
    // This is the S256 check: SHA-256 of the verifier, encoded as unpadded base64url, must equal
    // the challenge stored at connect.
    if (given.deviceId != text(body, "deviceId") || given.redirectUri != text(body, "redirectUri") ||
        base::Base64RawURL(base::Sha256(verifier)) != given.challenge) {
      return invalidGrant(w, 400);
    }
    WriteJSON(w, 200, mintTokensLocked(given.deviceId));
  });

  cloud.Route("POST", kRefreshPath, [this](net::ResponseWriter& w, net::Request& r) {
    const auto body = nlohmann::json::parse(r.body(), nullptr, false);
    if (!body.is_object()) return invalidGrant(w, 400);
    std::lock_guard lock(mu_);
    const auto token = refreshTokens_.find(text(body, "refreshToken"));
    // An unknown token, a revoked token or another device's token all get 401.
    if (token == refreshTokens_.end() || !token->second.active || token->second.deviceId != text(body, "deviceId")) {
      return invalidGrant(w, 401);
    }
    // The presented token is only deactivated, not erased, so it shows under "revoked" and a
    // second refresh with it is refused.
    token->second.active = false;
    WriteJSON(w, 200, mintTokensLocked(token->second.deviceId));
  });

  cloud.Route("POST", kRevokePath, [this](net::ResponseWriter& w, net::Request& r) {
    const auto body = nlohmann::json::parse(r.body(), nullptr, false);
    // The reply is 200 {} even for bad JSON, an unknown token or a device mismatch, and a mismatch
    // leaves the token active.
    if (body.is_object()) {
      std::lock_guard lock(mu_);
      const auto token = refreshTokens_.find(text(body, "refreshToken"));
      if (token != refreshTokens_.end() && token->second.deviceId == text(body, "deviceId")) {
        token->second.active = false;
      }
    }
    WriteJSON(w, 200, nlohmann::json::object());
  });

  cloud.ControlRoute("POST", "/_fake/oauth/account", [this](net::ResponseWriter& w, net::Request& r) {
    // Bad JSON becomes a discarded value, and mintTokensLocked leaves out "account" for it, just
    // as for null.
    SetAccount(nlohmann::json::parse(r.body(), nullptr, false));
    WriteJSON(w, 200, nlohmann::json::object());
  });
  cloud.ControlRoute("POST", "/_fake/oauth/expires-in", [this](net::ResponseWriter& w, net::Request& r) {
    // strtoll yields 0 for a missing or non-numeric "seconds".
    SetExpiresIn(std::strtoll(r.query("seconds").c_str(), nullptr, 10));
    WriteJSON(w, 200, nlohmann::json::object());
  });
  cloud.ControlRoute("POST", "/_fake/oauth/seed", [this](net::ResponseWriter& w, net::Request& r) {
    WriteJSON(w, 200, {{"refreshToken", SeedRefreshToken(r.query("deviceId"))}});
  });
  cloud.ControlRoute("GET", "/_fake/oauth/tokens", [this](net::ResponseWriter& w, net::Request&) {
    WriteJSON(w, 200, {{"active", ActiveRefreshTokens()}, {"revoked", RevokedRefreshTokens()}});
  });
}

// Nothing in this service removes access tokens, so expiresIn_ only changes what the reply says. A
// new refresh token starts active.
nlohmann::json OAuthService::mintTokensLocked(const std::string& deviceId) {
  const std::string access = randomToken("at_");
  const std::string refresh = randomToken("rt_");
  accessTokens_[access] = deviceId;
  refreshTokens_[refresh] = RefreshToken{deviceId, true};
  nlohmann::json reply = {
      {"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expiresIn_}, {"deviceId", deviceId}};
  if (!account_.is_null() && !account_.is_discarded()) reply["account"] = account_;
  return reply;
}

void OAuthService::SetAccount(nlohmann::json account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

void OAuthService::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

std::string OAuthService::SeedRefreshToken(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  const std::string refresh = randomToken("rt_");
  refreshTokens_[refresh] = RefreshToken{deviceId, true};
  return refresh;
}

std::string OAuthService::IssueAccessToken(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  const std::string access = randomToken("at_");
  accessTokens_[access] = deviceId;
  return access;
}

bool OAuthService::IsActiveRefreshToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  const auto it = refreshTokens_.find(token);
  return it != refreshTokens_.end() && it->second.active;
}

// Iterating a std::map lists tokens in sorted string order, not in the order they were issued.
std::vector<std::string> OAuthService::ActiveRefreshTokens() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, state] : refreshTokens_) {
    if (state.active) out.push_back(token);
  }
  return out;
}

std::vector<std::string> OAuthService::RevokedRefreshTokens() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, state] : refreshTokens_) {
    if (!state.active) out.push_back(token);
  }
  return out;
}

// Only membership is checked; the device stored with the token is not compared.
bool OAuthService::AcceptsAccessToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  return accessTokens_.contains(token);
}

}  // namespace fakes
