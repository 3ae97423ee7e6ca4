// The device session: renewal, restore, logout and the session routes.

#include <future>
#include <thread>

#include "auth/auth.h"
#include "auth_world.h"
#include "base/strings.h"
#include "db/settings.h"
#include "fakes/cloud_oauth.h"
#include "platform/credentials.h"
#include "support/temp_dir.h"

namespace authtest {
namespace {

using namespace std::chrono_literals;
using fakes::OAuthService;

std::string token() {
  auto got = auth::GetDeviceAccessToken();
  return got ? *got : "error: " + got.error().message();
}

// A refresh reply of the stand-in's form for the device.
fakes::CloudReply tokenReply(const std::string& deviceId, const std::string& refreshToken, int64_t expiresIn = 3600) {
  return {200, nlohmann::json{{"accessToken", "at_scripted"},
                              {"refreshToken", refreshToken},
                              {"expiresIn", expiresIn},
                              {"deviceId", deviceId}}
                   .dump()};
}

// At 61 seconds before expiry the current token is still returned without a refresh; one second
// later, with exactly 60 seconds left, the next call renews. With a 3600-second token paired at T,
// the first check runs at T+3539 and the renewal at T+3540.
TEST_F(AuthTest, RenewalAtTheSixtySecondMargin) {
  const base::Time pairedAt = pair();
  const std::string first = token();
  const std::string firstRefresh = storedRefreshToken();
  ASSERT_TRUE(cloud().oauth().AcceptsAccessToken(first));
  ASSERT_TRUE(waitForLogins(1));

  advance(pairedAt + 3600s - 61s - now());
  EXPECT_EQ(token(), first);
  EXPECT_TRUE(cloud().Requests(OAuthService::kRefreshPath).empty());

  advance(1s);  // 60 seconds left
  const std::string renewed = token();
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(cloud().oauth().AcceptsAccessToken(renewed));
  const auto refreshes = cloud().Requests(OAuthService::kRefreshPath);
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh body is compact JSON with deviceId before refreshToken, and it carries the refresh
  // token stored at pairing, not a newer one.
  EXPECT_EQ(refreshes[0].body, R"({"deviceId":")" + deviceId() + R"(","refreshToken":")" + firstRefresh + "\"}");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(refreshes[0].header("Accept"), "application/json");
  // The cloud rotated the refresh token; the store holds the new one.
  EXPECT_FALSE(cloud().oauth().IsActiveRefreshToken(firstRefresh));
  EXPECT_TRUE(cloud().oauth().IsActiveRefreshToken(storedRefreshToken()));
  // The login hook fires for the renewal as well as for the pairing, so two logins are expected.
  ASSERT_TRUE(waitForLogins(2)) << "every renewal announces the login";
  EXPECT_EQ(token(), renewed);
}

// Paired at T with a 1-hour token, then re-paired at T+2h with a 3-hour token, so that one expires
// at T+5h. At T+3h two hours remain, which is enough for a plain call, but a 24-hour demand forces
// one refresh.
TEST_F(AuthTest, LifespanDemandRenewsATokenThatLivesLessThanAsked) {
  const base::Time pairedAt = pair();
  const std::string first = token();
  advance(pairedAt + 2h - now());
  cloud().oauth().SetExpiresIn(3 * 3600);
  pair();  // a session with 3 hours to live
  const std::string threeHours = token();
  advance(1h);
  EXPECT_EQ(token(), threeHours) << "two hours left is plenty for an ordinary caller";
  auto ensured = auth::EnsureAccessTokenLifespan(24h);
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_NE(*ensured, threeHours);
  EXPECT_EQ(cloud().Requests(OAuthService::kRefreshPath).size(), 1u);
  // The renewed token also lives 3 hours, which covers a 1-hour demand, so no second refresh
  // happens and the same token comes back.
  auto again = auth::EnsureAccessTokenLifespan(1h);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ensured);
  EXPECT_NE(first, threeHours);
}

// Each case scripts one bad refresh outcome. The call must fail with the given message, keep the
// stored refresh token, and leave the station authenticated, because the old token still has 30
// seconds to live.
TEST_F(AuthTest, FailedRenewalsKeepTheOldSessionAndCredential) {
  struct Case {
    const char* name;
    std::optional<fakes::CloudReply> reply;  // "DEVICE" stands for the device id
    std::string refreshURL;                  // replaces the refresh endpoint when set
    std::string error;
  };
  const Case cases[] = {
      {"204 without a body", fakes::CloudReply{204}, "", "invalid refresh response"},
      {"another device", fakes::CloudReply{200, R"({"accessToken":"a","refreshToken":"r","expiresIn":600,"deviceId":"x"})"}, "",
       "invalid refresh response"},
      {"expiresIn 59", fakes::CloudReply{200, R"({"accessToken":"a","refreshToken":"r","expiresIn":59,"deviceId":"DEVICE"})"},
       "", "invalid refresh response"},
      {"server error", fakes::CloudReply{500, "{}"}, "", "device credential endpoint returned HTTP 500"},
      {"longer than 1 MiB", fakes::CloudReply{200, std::string((1 << 20) + 1, ' ')}, "",
       "device credential endpoint returned HTTP 200"},
      {"redirect", fakes::CloudReply{308, "", {{"Location", "/elsewhere"}}}, "",
       "device credential endpoint returned HTTP 308"},
      {"plain http endpoint", std::nullopt, "http://127.0.0.1:9/refresh", "invalid Kivandor HTTPS endpoint"},
  };
  // The clock is set 30 seconds before expiry, inside the 60-second renewal margin, so every call
  // in the loop attempts a refresh.
  const base::Time pairedAt = pair();
  const std::string first = token();
  const std::string stored = storedRefreshToken();
  advance(pairedAt + 3600s - 30s - now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      fakes::CloudReply reply = *c.reply;
      // Only the reply bodies that contain the "DEVICE" marker get the real id. The "another
      // device" case keeps "x" and so fails the device match.
      reply.body = base::ReplaceAll(reply.body, "DEVICE", deviceId());
      cloud().Script(OAuthService::kRefreshPath, reply);
    }
    // The endpoint override is held in an optional so it exists only for this iteration and is
    // gone before the next case and the final retry.
    std::optional<testsupport::ScopedEnv> endpoint;
    if (!c.refreshURL.empty()) endpoint.emplace("KIVANDOR_OAUTH_REFRESH_URL", c.refreshURL);
    auto renewed = auth::GetDeviceAccessToken();
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message(), c.error);
    EXPECT_EQ(storedRefreshToken(), stored);
    EXPECT_EQ(status(), "authenticated");
  }
  // The 308 reply is not followed: nothing ever reaches the Location target.
  EXPECT_TRUE(cloud().Requests("/elsewhere").empty());
  // The next call tries again and succeeds.
  EXPECT_NE(token(), first);
  EXPECT_NE(storedRefreshToken(), stored);
}

// A 300 ms refresh latency keeps the first renewal in flight while all ten callers arrive. A
// single refresh request and a single distinct token show that they waited on the same renewal.
TEST_F(AuthTest, TenConcurrentCallersShareOneRenewal) {
  const base::Time pairedAt = pair();
  const std::string first = token();
  advance(pairedAt + 3600s - 30s - now());
  cloud().SetLatency(OAuthService::kRefreshPath, 300ms);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(std::async(std::launch::async, token));
  std::set<std::string> tokens;
  for (auto& caller : callers) tokens.insert(caller.get());
  // The latency is reset before the checks, so later refreshes in this test are not slowed.
  cloud().SetLatency(OAuthService::kRefreshPath, 0ms);
  EXPECT_EQ(cloud().Requests(OAuthService::kRefreshPath).size(), 1u);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(*tokens.begin(), first);
  EXPECT_TRUE(cloud().oauth().AcceptsAccessToken(*tokens.begin()));
}

// The rotated refresh token is one byte over kMaxCredentialSecret, so storing it fails. The
// scripted access token is still installed and served, only one refresh is made, an error is
// logged, and the stored credential keeps the old refresh token.
TEST_F(AuthTest, RenewedSessionWhoseTokenCannotBeStoredIsStillUsed) {
  const base::Time pairedAt = pair();
  const std::string stored = storedRefreshToken();
  advance(pairedAt + 3600s - 30s - now());
  cloud().Script(OAuthService::kRefreshPath,
                 tokenReply(deviceId(), std::string(platform::kMaxCredentialSecret + 1, 'r')));
  testing::internal::CaptureStderr();
  const std::string renewed = token();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(renewed, "at_scripted");
  EXPECT_EQ(token(), "at_scripted") << "installed: no second renewal";
  EXPECT_EQ(cloud().Requests(OAuthService::kRefreshPath).size(), 1u);
  EXPECT_NE(logged.find("ERR [auth] Could not store the renewed Kivandor device credential"), std::string::npos)
      << logged;
  EXPECT_EQ(storedRefreshToken(), stored);
}

// The legacy auth_user setting is seeded so that logout can be seen to delete it along with the
// credential.
TEST_F(AuthTest, LogoutRevokesTheStoredTokenAndAnswersOnlyPost) {
  pair();
  const std::string stored = storedRefreshToken();
  ASSERT_TRUE(db::SetSettingText("auth_user", R"({"legacy":true})"));

  // A page elsewhere cannot log the station out with an image or a link.
  const Reply viaGet = get("/api/auth/logout");
  EXPECT_EQ(viaGet.status, 405);
  EXPECT_EQ(viaGet.json["code"], "METHOD_NOT_ALLOWED");
  EXPECT_EQ(status(), "authenticated");

  // The body is matched byte for byte, including the envelope's null message and the trailing
  // newline.
  const Reply out = post("/api/auth/logout");
  EXPECT_EQ(out.raw.body, R"({"code":"SUCCESS","data":{"message":"Logged out"},"message":null})"
                          "\n");
  const auto revokes = cloud().Requests(OAuthService::kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  // Revocation sends the stored refresh token with the device id, and the cloud then no longer
  // treats that token as active.
  EXPECT_EQ(revokes[0].body, R"({"deviceId":")" + deviceId() + R"(","refreshToken":")" + stored + "\"}");
  EXPECT_FALSE(cloud().oauth().IsActiveRefreshToken(stored));
  EXPECT_EQ(storedRefreshToken(), "");
  EXPECT_FALSE(db::GetSettingText("auth_user"));
  EXPECT_EQ(logouts(), 1);
  EXPECT_EQ(status(), "anonymous");
  EXPECT_EQ(get("/api/auth/session").raw.body,
            R"({"code":"UNAUTHORIZED","data":null,"message":"no session found"})"
            "\n");
  EXPECT_EQ(token(), "error: no active Kivandor device session");

  // Without a session, and with the cloud unreachable, logout still succeeds.
  testsupport::ScopedEnv unreachable("KIVANDOR_OAUTH_REVOKE_URL", "https://127.0.0.1:9/revoke");
  EXPECT_EQ(post("/api/auth/logout").json["data"]["message"], "Logged out");
  EXPECT_EQ(logouts(), 2);
  EXPECT_EQ(cloud().Requests(OAuthService::kRevokePath).size(), 1u);
}

// The scripted refresh reply is held back until the logout has finished, or for at most 30
// seconds. The renewal that then returns must be discarded: the caller gets the no-session error,
// and the late refresh token is never stored.
TEST_F(AuthTest, LogoutDuringARenewalStays) {
  const base::Time pairedAt = pair();
  advance(pairedAt + 3600s - 30s - now());
  // The cloud renewed the session before the logout's revoke reached it.
  fakes::CloudReply late = tokenReply(deviceId(), "rt_late");
  std::promise<void> loggedOut;
  late.hold = [gate = loggedOut.get_future().share()] { gate.wait_for(30s); };
  cloud().Script(OAuthService::kRefreshPath, late);
  auto renewal = std::async(std::launch::async, token);
  // Waiting for the refresh request to reach the cloud guarantees the logout happens while the
  // renewal is in flight.
  ASSERT_TRUE(cloud().WaitForRequests(OAuthService::kRefreshPath, 1, 5s));
  post("/api/auth/logout");
  loggedOut.set_value();
  EXPECT_EQ(renewal.get(), "error: no active Kivandor device session");
  EXPECT_EQ(status(), "anonymous");
  EXPECT_EQ(storedRefreshToken(), "");
}

// At exactly 3600 seconds after pairing the token has expired, so the status reads anonymous, yet
// the session route still reports the paired account. Starting a new pairing moves the status to
// pending.
TEST_F(AuthTest, ExpiredSessionStillShowsItsAccount) {
  const base::Time pairedAt = pair();
  advance(pairedAt + 3600s - now());
  EXPECT_EQ(status(), "anonymous");
  EXPECT_EQ(get("/api/auth/session").json["data"]["email"], "packer@example.com");
  startPairing();
  EXPECT_EQ(status(), "pending");
}

// Each case writes a credential directly into the platform store under the device's key and starts
// a restore. The restore runs in the background, so the test waits for its refresh request and
// then for a login, or for the refusal to be logged.
TEST_F(AuthTest, RestoreFromTheStoredCredential) {
  struct Case {
    const char* name;
    bool known;           // the stored token is one the cloud gave out
    bool renewedTooLong;  // the renewed token cannot be stored
    const char* status;
    const char* logged;   // nullptr: nothing of auth is logged
  };
  const Case cases[] = {
      {"valid token", true, false, "authenticated", nullptr},
      {"token unknown to the cloud", false, false, "anonymous",
       "WRN [auth] Could not restore Kivandor device session"},
      {"renewed token cannot be stored", true, true, "authenticated",
       "ERR [auth] Could not store the renewed Kivandor device credential"},
  };
  startPairing();  // makes the device id
  const std::string device = deviceId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logging out first clears the previous case's session and credential, so each case restores
    // from its own credential.
    post("/api/auth/logout");
    const std::string stored = c.known ? cloud().oauth().SeedRefreshToken(device) : "rt_unknown";
    ASSERT_TRUE(platform::WriteCredential(credentialFolder(), "Kivandor Recorder:" + device, {device, stored}));
    if (c.renewedTooLong) {
      cloud().Script(OAuthService::kRefreshPath,
                     tokenReply(device, std::string(platform::kMaxCredentialSecret + 1, 'r')));
    }
    const size_t refreshes = cloud().Requests(OAuthService::kRefreshPath).size();
    const size_t loginsBefore = logins().size();
    testing::internal::CaptureStderr();
    auth::StartSessionRestore();
    ASSERT_TRUE(cloud().WaitForRequests(OAuthService::kRefreshPath, refreshes + 1, 5s));
    const bool authenticated = std::string(c.status) == "authenticated";
    if (authenticated) {
      EXPECT_TRUE(waitForLogins(loginsBefore + 1));
    } else {
      // A refused restore announces no login to wait on, so a short sleep gives the warning time
      // to reach stderr before capture ends.
      std::this_thread::sleep_for(200ms);  // the refusal reaches the log
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), c.status);
    if (c.logged != nullptr) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      // A clean restore logs nothing tagged [auth], and the rotated refresh token it stored is one
      // the cloud still accepts.
      EXPECT_EQ(logged.find("[auth]"), std::string::npos) << logged;
      EXPECT_TRUE(cloud().oauth().IsActiveRefreshToken(storedRefreshToken()));
    }
  }
}

// Stderr and every reply body are collected across pairing, a failed renewal, a successful one and
// logout. No access token, refresh token or PKCE code verifier from that run may appear in either.
TEST_F(AuthTest, NoTokenInLogsOrReplies) {
  testing::internal::CaptureStderr();
  std::string replies;
  auto keep = [&](const Reply& reply) { replies += reply.raw.body; };
  const StartedPairing pairing = startPairing();
  const auto [code, state] = authorize(pairing.authorizationUrl);
  keep(get("/auth/callback?code=" + code + "&state=" + state));
  const std::string first = token();
  const std::string firstRefresh = storedRefreshToken();
  keep(get("/api/auth/session"));
  keep(get("/api/auth/status"));
  advance(3600s);
  // A scripted 500 makes the first renewal after expiry fail, so the failure path's logging is
  // also checked; the following call renews normally.
  cloud().Script(OAuthService::kRefreshPath, {500, "{}"});
  (void)auth::GetDeviceAccessToken();
  const std::string renewed = token();
  const std::string renewedRefresh = storedRefreshToken();
  keep(post("/api/auth/logout"));
  const std::string logged = testing::internal::GetCapturedStderr();

  const auto exchange = cloud().Requests(OAuthService::kTokenPath).at(0).json();
  for (const std::string& secret : {first, firstRefresh, renewed, renewedRefresh,
                                    exchange.value("codeVerifier", std::string("?"))}) {
    // Each secret must be at least 20 characters, so a miss cannot come from a short string that
    // happens to occur elsewhere.
    ASSERT_GE(secret.size(), 20u);
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
  }
  // The logout line must appear, which proves the capture actually held the run's log and the
  // absence checks above are not empty.
  EXPECT_NE(logged.find("User logged out"), std::string::npos) << logged;
}

TEST_F(AuthTest, LegacyLoginIsGone) {
  for (const char* method : {"GET", "POST"}) {
    const Reply reply = call(method, "/api/auth/login");
    EXPECT_EQ(reply.status, 410);
    EXPECT_EQ(reply.raw.body,
              R"({"code":"AUTH_LOGIN_DEPRECATED","data":null,"message":"legacy login has been removed; use Kivandor device pairing"})"
              "\n");
  }
  // The status route answers only GET, so POST gets 405.
  EXPECT_EQ(post("/api/auth/status").status, 405);
}

}  // namespace
}  // namespace authtest
