#pragma once

// The cloud's side of device pairing and the device session.
//
// GET  /connect: the connect page. The stand-in's user is always signed in:
//      a complete request is answered 302 to redirect_uri with a fresh
//      authorization code and the state; anything else 400.
// POST /api/kivandor/oauth/token: {"code","codeVerifier","deviceId",
//      "grantType","redirectUri"}; the code is used once and must have been
//      given for that device and redirect address, with code_challenge =
//      base64url(SHA-256(codeVerifier)). Answers the token reply
//      {"accessToken","refreshToken","expiresIn","deviceId","account"}, else
//      400 {"error":"invalid_grant"}.
// POST /api/kivandor/oauth/refresh: {"deviceId","refreshToken"}; an active
//      refresh token of that device is rotated (the old one revoked) and a
//      new token reply sent, else 401 {"error":"invalid_grant"}.
// POST /api/kivandor/oauth/revoke: {"deviceId","refreshToken"}; revokes the
//      token when it is that device's; always 200 {}.
//
// Control routes: POST /_fake/oauth/account (body: the account object, or
// null for none), POST /_fake/oauth/expires-in?seconds=N, POST
// /_fake/oauth/seed?deviceId=D -> {"refreshToken"}, GET /_fake/oauth/tokens
// -> {"active":[..],"revoked":[..]} (refresh tokens).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class FakeCloud;

class OAuthService {
 public:
  static constexpr const char* kConnectPath = "/connect";
  static constexpr const char* kTokenPath = "/api/kivandor/oauth/token";
  static constexpr const char* kRefreshPath = "/api/kivandor/oauth/refresh";
  static constexpr const char* kRevokePath = "/api/kivandor/oauth/revoke";

  explicit OAuthService(FakeCloud& cloud);  // registers its routes

  // What the token replies carry from now on.
  void SetAccount(nlohmann::json account);  // null: no "account" member
  void SetExpiresIn(int64_t seconds);

  // A refresh token of the device made outside any pairing (a session
  // made earlier).
  std::string SeedRefreshToken(const std::string& deviceId);
  bool IsActiveRefreshToken(const std::string& token) const;
  std::vector<std::string> ActiveRefreshTokens() const;
  std::vector<std::string> RevokedRefreshTokens() const;
  // An access token of the device made outside any pairing (for tests that
  // call the API with a client of their own).
  std::string IssueAccessToken(const std::string& deviceId);
  // Whether this cloud made the access token (for the cloud API's bearer
  // check).
  bool AcceptsAccessToken(const std::string& token) const;

 private:
  struct Grant {
    std::string challenge;
    std::string deviceId;
    std::string redirectUri;
  };
  struct RefreshToken {
    std::string deviceId;
    bool active = true;
  };

  // Callers hold mu_.
  nlohmann::json mintTokensLocked(const std::string& deviceId);

  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;  // by authorization code
  std::map<std::string, RefreshToken> refreshTokens_;
  std::map<std::string, std::string> accessTokens_;  // token -> device id
  nlohmann::json account_ = {{"displayName", "Kho Hà Nội"}, {"email", "packer@example.com"}};
  int64_t expiresIn_ = 3600;
};

}  // namespace fakes
