// Pairing through the real routes against the cloud stand-in.

#include <unistd.h>

#include <regex>

#include "auth_world.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "fakes/cloud_oauth.h"
#include "net/url.h"
#include "support/temp_dir.h"

namespace authtest {
namespace {

using namespace std::chrono_literals;
using fakes::OAuthService;

std::string completeBody(const std::string& code, const std::string& state) {
  // nlohmann::json keeps object keys sorted, so the body always reads code then state.
  return nlohmann::json{{"code", code}, {"state", state}}.dump();
}

std::string hostName() {
  // One byte is left unused so the name is always terminated; an empty result falls back to
  // "Recorder".
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host[0] != '\0' ? host : "Recorder";
}

TEST_F(AuthTest, StartBuildsTheConnectAddressOfTheAttempt) {
  EXPECT_EQ(status(), "anonymous");
  const StartedPairing pairing = startPairing();
  const auto& url = pairing.authorizationUrl;
  const std::string connect = cloud().url() + OAuthService::kConnectPath + "?";
  ASSERT_TRUE(url.starts_with(connect)) << url;

  // Members in alphabetical order, each once.
  std::vector<std::string> keys;
  // Keys are collected in the order they appear, so the comparison below checks both their order
  // and that none repeats.
  for (const auto& [key, value] : net::ParseQuery(url.substr(connect.size()))) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "device_id",
                                            "device_name", "redirect_uri", "response_type", "state"}));
  // The '&' after each value shows that the whole value matched, not just a prefix of a longer
  // one.
  EXPECT_NE(url.find("client_id=kivandor-recorder&"), std::string::npos);
  EXPECT_NE(url.find("code_challenge_method=S256&"), std::string::npos);
  EXPECT_NE(url.find("response_type=code&"), std::string::npos);
  EXPECT_EQ(pairing.redirectUri, cloud().url() + "/recorder/callback");
  EXPECT_EQ(pairing.deviceId, deviceId());
  // Version-4 UUID form: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(pairing.deviceId,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The device name is the host name plus " (linux)", escaped as a query value.
  EXPECT_NE(url.find("device_name=" + net::QueryEscape(hostName() + " (linux)")), std::string::npos) << url;
  // 43 unpadded base64url characters carry 258 bits, exactly enough for 32 bytes, as in a SHA-256
  // digest or a 32-byte random state.
  const std::regex base64url43("[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(pairing.state, base64url43)) << pairing.state;
  EXPECT_TRUE(std::regex_match(pairing.challenge, base64url43)) << pairing.challenge;

  // The device id stays; the expiry is ten minutes ahead, in UTC seconds.
  const Reply again = post("/api/auth/pairing/start");
  EXPECT_TRUE(std::regex_match(again.json["data"].value("expiresAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The expected expiry is the test clock cut to whole seconds plus ten minutes, in UTC; the regex
  // above already shows that no fraction is printed.
  EXPECT_EQ(again.json["data"]["expiresAt"], base::FormatRFC3339NanoUTC(base::Time::FromUnix(now().UnixSeconds()) + 10min));
  EXPECT_NE(again.json["data"]["authorizationUrl"].get<std::string>().find("device_id=" + pairing.deviceId),
            std::string::npos);
  EXPECT_EQ(status(), "pending");

  const Reply wrongMethod = get("/api/auth/pairing/start");
  // The wrong method gets the same JSON envelope as other errors, with data null.
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.raw.body, R"({"code":"METHOD_NOT_ALLOWED","data":null,"message":"method not allowed"})"
                                  "\n");
}

TEST_F(AuthTest, ConnectAddressSetting) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::string base = cloud().url() + "/connect";
  // Plain http, a user:password part, a fragment, and text that is no URL are refused; the last
  // address is padded with spaces and carries its own query.
  const Case cases[] = {
      {"http://127.0.0.1:9/connect", false},
      {"https://user:pw@127.0.0.1/connect", false},
      {base + "#top", false},
      {"not a url", false},
      {"  " + base + "?lang=vi&state=stale&code_challenge=x  ", true},  // trimmed; own query kept, pairing members win
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each start moves a minute on, so the five-per-minute limit never answers first.
    advance(61s);
    testsupport::ScopedEnv connect("KIVANDOR_CONNECT_URL", c.address);
    const Reply started = post("/api/auth/pairing/start");
    if (!c.accepted) {
      EXPECT_EQ(started.status, 500);
      EXPECT_EQ(started.raw.body,
                R"({"code":"PAIRING_START_FAILED","data":null,"message":"invalid Kivandor HTTPS endpoint"})"
                "\n");
      EXPECT_EQ(status(), "pending") << "the attempt stays stored";
      continue;
    }
    const std::string url = started.json["data"]["authorizationUrl"];
    // The accepted address keeps lang=vi but drops the configured state and code_challenge, so
    // "stale" is gone and only one code_challenge= remains, which Split shows as two parts.
    EXPECT_TRUE(url.starts_with(base + "?client_id=")) << url;
    EXPECT_NE(url.find("&lang=vi&"), std::string::npos) << url;
    EXPECT_EQ(url.find("stale"), std::string::npos) << url;
    EXPECT_EQ(base::Split(url, "code_challenge=").size(), 2u) << url;
  }
}

TEST_F(AuthTest, PairingWithPkceThroughTheCompleteRoute) {
  const StartedPairing pairing = startPairing();
  const auto [code, state] = authorize(pairing.authorizationUrl);
  ASSERT_FALSE(code.empty());
  const Reply completed = post("/api/auth/pairing/complete", completeBody(code, state));
  ASSERT_EQ(completed.status, 200) << completed.raw.body;
  EXPECT_EQ(completed.json["code"], "SUCCESS");
  EXPECT_EQ(completed.json["data"]["deviceId"], pairing.deviceId);
  EXPECT_EQ(completed.json["data"]["expiresAt"],
            base::FormatRFC3339NanoUTC(base::Time::FromUnix(now().UnixSeconds()) + 3600s));

  // What reached the token endpoint: the verifier whose SHA-256 is the
  // challenge, members in their order, JSON both ways, no authorization.
  const auto exchanges = cloud().Requests(OAuthService::kTokenPath);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto body = exchanges[0].json();
  const std::string verifier = body.value("codeVerifier", "");
  EXPECT_EQ(verifier.size(), 86u);
  // PKCE S256: the challenge sent at start must equal the unpadded base64url SHA-256 of the
  // 86-character verifier given at exchange.
  EXPECT_EQ(base::Base64RawURL(base::Sha256(verifier)), pairing.challenge);
  // The body starts with code then codeVerifier, and grantType and redirectUri follow each other,
  // matching alphabetical member order.
  EXPECT_TRUE(exchanges[0].body.starts_with(R"({"code":")" + code + R"(","codeVerifier":")")) << exchanges[0].body;
  EXPECT_NE(exchanges[0].body.find(R"(","grantType":"authorization_code","redirectUri":")"), std::string::npos);
  EXPECT_EQ(body["deviceId"], pairing.deviceId);
  EXPECT_EQ(exchanges[0].header("Accept"), "application/json");
  EXPECT_EQ(exchanges[0].header("Content-Type"), "application/json");
  EXPECT_EQ(exchanges[0].header("Authorization"), "");

  EXPECT_EQ(status(), "authenticated");
  EXPECT_EQ(get("/api/auth/session").raw.body,
            R"({"code":"SUCCESS","data":{"displayName":"Kho Hà Nội","email":"packer@example.com"},"message":null})"
            "\n");
  // The refresh token is stored in the credential folder, and the fake cloud still counts it as
  // live.
  EXPECT_TRUE(cloud().oauth().IsActiveRefreshToken(storedRefreshToken()));
  ASSERT_TRUE(waitForLogins(1));
  EXPECT_EQ(logins()[0], (nlohmann::json{{"displayName", "Kho Hà Nội"}, {"email", "packer@example.com"}}));

  // The attempt is used once.
  const Reply replay = post("/api/auth/pairing/complete", completeBody(code, state));
  // A replay fails on the used state before reaching the cloud, which the single token request
  // below confirms.
  EXPECT_EQ(replay.status, 502);
  EXPECT_EQ(replay.raw.body, R"({"code":"PAIRING_COMPLETE_FAILED","data":null,"message":"invalid pairing state"})"
                             "\n");
  EXPECT_EQ(cloud().Requests(OAuthService::kTokenPath).size(), 1u);
}

TEST_F(AuthTest, CompleteRouteChecksTheBodyBeforeTheState) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // Code may be up to 2048 bytes and state up to 256; at exactly those sizes the body passes and
  // the failure moves on to the unknown state, 502.
  const Case cases[] = {
      {"extra member", R"({"code":"c","state":"s","extra":1})", 400, R"(json: unknown field \"extra\")"},
      {"empty body", "", 400, "EOF"},
      {"empty code", completeBody("", "s"), 400, "invalid pairing complete payload"},
      {"no state", R"({"code":"c"})", 400, "invalid pairing complete payload"},
      {"state of 257 bytes", completeBody("c", std::string(257, 's')), 400, "invalid pairing complete payload"},
      {"code of 2049 bytes", completeBody(std::string(2049, 'c'), "s"), 400, "invalid pairing complete payload"},
      {"longest code and state", completeBody(std::string(2048, 'c'), std::string(256, 's')), 502,
       "invalid pairing state"},
  };
  startPairing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = post("/api/auth/pairing/complete", c.body);
    EXPECT_EQ(reply.status, c.status);
    // 400 replies carry INVALID_PAIRING_COMPLETE and 502 replies PAIRING_COMPLETE_FAILED.
    const std::string code = c.status == 400 ? "INVALID_PAIRING_COMPLETE" : "PAIRING_COMPLETE_FAILED";
    EXPECT_EQ(reply.raw.body, R"({"code":")" + code + R"(","data":null,"message":")" + c.message + "\"}\n");
  }
  EXPECT_EQ(get("/api/auth/pairing/complete").status, 405);
  // Every case failed before any exchange, so the token endpoint was never asked.
  EXPECT_TRUE(cloud().Requests(OAuthService::kTokenPath).empty());
  EXPECT_EQ(status(), "pending") << "a wrong state sets no pairing error";
}

TEST_F(AuthTest, OnlyTheNewestUnexpiredAttemptWithItsExactStateCompletes) {
  const StartedPairing first = startPairing();
  const StartedPairing second = startPairing();
  const auto [firstCode, firstState] = authorize(first.authorizationUrl);
  const auto [code, state] = authorize(second.authorizationUrl);

  std::string oneByteOff = state;
  // Only the last character changes, to A, or to B when it is already A, so the state differs in
  // exactly one byte.
  oneByteOff.back() = oneByteOff.back() == 'A' ? 'B' : 'A';
  // The older attempt's state, one byte longer, one byte shorter and one byte changed are each
  // refused.
  for (const std::string& wrong : {firstState, state + "x", state.substr(1), oneByteOff}) {
    SCOPED_TRACE(wrong);
    const Reply refused = post("/api/auth/pairing/complete", completeBody(code, wrong));
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.json["message"], "invalid pairing state");
  }
  // Ten minutes on the dot is still in time.
  advance(10min);
  EXPECT_EQ(post("/api/auth/pairing/complete", completeBody(code, state)).status, 200);

  const StartedPairing late = startPairing();
  const auto [lateCode, lateState] = authorize(late.authorizationUrl);
  // One second past the ten minutes is too late, and the attempt is refused before any exchange;
  // the one token request counted is the earlier success.
  advance(10min + 1s);
  const Reply expired = post("/api/auth/pairing/complete", completeBody(lateCode, lateState));
  EXPECT_EQ(expired.status, 502);
  EXPECT_EQ(expired.json["message"], "invalid pairing state");
  EXPECT_EQ(cloud().Requests(OAuthService::kTokenPath).size(), 1u);
}

TEST_F(AuthTest, PairingStartsAreLimitedToFivePerMinute) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/api/auth/pairing/start").status, 200) << i;
    advance(10s);
  }
  // Five starts at 0, 10, 20, 30 and 40 seconds, with 10 more after the last, put the clock at 50;
  // nine more makes 59, still inside the one-minute window.
  advance(9s);  // 59 s after the window opened
  const Reply limited = post("/api/auth/pairing/start");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.raw.header("Retry-After"), "60");
  EXPECT_EQ(limited.raw.body, R"({"code":"RATE_LIMITED","data":null,"message":"too many pairing attempts"})"
                              "\n");
  // At 60 seconds the window is over and a start succeeds again.
  advance(1s);
  EXPECT_EQ(post("/api/auth/pairing/start").status, 200);
}

TEST_F(AuthTest, TokenRepliesThatDoNotMakeASession) {
  struct Case {
    const char* name;
    fakes::CloudReply reply;  // "DEVICE" in the body stands for the device id
    std::string error;
  };
  // The access and refresh tokens are shared by most cases, so each case differs from a good reply
  // in only one part.
  const std::string tokens = R"("accessToken":"a","refreshToken":"r",)";
  const Case cases[] = {
      {"expiresIn 59", {200, "{" + tokens + R"("expiresIn":59,"deviceId":"DEVICE"})"}, "invalid token response"},
      {"empty access token", {200, R"({"accessToken":"","refreshToken":"r","expiresIn":600,"deviceId":"DEVICE"})"},
       "invalid token response"},
      {"another device", {200, "{" + tokens + R"("expiresIn":600,"deviceId":"other"})"}, "invalid token response"},
      {"not JSON", {200, "<html>"}, "invalid token response"},
      {"refused", {400, R"({"error":"invalid_grant"})"}, "token endpoint returned HTTP 400"},
      {"longer than 1 MiB", {200, "{" + tokens + R"("deviceId":"DEVICE","expiresIn":600,"pad":")" + std::string(1 << 20, 'p') + "\"}"},
       "invalid token response"},
      {"redirect", {307, "", {{"Location", "/elsewhere"}}}, "token endpoint returned HTTP 307"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advance(61s);
    const StartedPairing pairing = startPairing();
    fakes::CloudReply reply = c.reply;
    // Putting in the real device id leaves only the named fault in each reply.
    reply.body = base::ReplaceAll(reply.body, "DEVICE", pairing.deviceId);
    cloud().Script(OAuthService::kTokenPath, reply);
    // The state from start is enough without authorize, because the scripted reply answers the
    // exchange whatever the code.
    const Reply failed = post("/api/auth/pairing/complete", completeBody("code", pairing.state));
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.json["message"], c.error);
    const Reply state = get("/api/auth/status");
    // A failed exchange leaves the status at "error" with a fixed user-facing message, unlike the
    // bad-state failures above.
    EXPECT_EQ(state.json["data"]["status"], "error");
    EXPECT_EQ(state.json["data"]["error"], "Không thể hoàn tất kết nối Kivandor. Vui lòng thử lại.");
  }
  // A redirect is never followed: the code and verifier go nowhere else.
  EXPECT_TRUE(cloud().Requests("/elsewhere").empty());
  // No failure stores a refresh token.
  EXPECT_EQ(storedRefreshToken(), "");
  // A new start clears the error.
  advance(61s);
  startPairing();
  EXPECT_EQ(get("/api/auth/status").json["data"]["error"], "");
}

TEST_F(AuthTest, AccountMapHoldsOnlyWhatTheCloudSent) {
  struct Case {
    nlohmann::json account;
    nlohmann::json session;  // data of /api/auth/session
    nlohmann::json hook;     // what LoginHook is given
  };
  // An empty displayName and the organizationId are left out of the session and the hook; with no
  // account at all, the session is an empty object and the hook gets a default displayName.
  const Case cases[] = {
      {{{"email", "a@example.com"}}, {{"email", "a@example.com"}}, {{"email", "a@example.com"}}},
      {{{"displayName", ""}, {"photoURL", "https://x/p.png"}, {"organizationId", 7}},
       {{"photoURL", "https://x/p.png"}},
       {{"photoURL", "https://x/p.png"}}},
      {nullptr, nlohmann::json::object(), {{"displayName", "Kivandor đã kết nối"}}},
  };
  // Logins build up across cases, because hooks are cleared only in SetUp, so each case waits for
  // one more.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.dump());
    cloud().oauth().SetAccount(c.account);
    pair();
    EXPECT_EQ(get("/api/auth/session").json["data"], c.session);
    ASSERT_TRUE(waitForLogins(++seen));
    EXPECT_EQ(logins().back(), c.hook);
  }
}

TEST_F(AuthTest, CallbackPages) {
  struct Case {
    const char* name;
    std::string query;  // "STATE" stands for the pending attempt's state, "CODE" for its code
    std::optional<fakes::CloudReply> tokenReply;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no code", "?state=STATE", std::nullopt, 400, "Yêu cầu kết nối không hợp lệ."},
      {"empty state", "?code=CODE&state=", std::nullopt, 400, "Yêu cầu kết nối không hợp lệ."},
      {"state of 257 bytes", "?code=CODE&state=" + std::string(257, 's'), std::nullopt, 400,
       "Yêu cầu kết nối không hợp lệ."},
      {"unknown state", "?code=CODE&state=nope", std::nullopt, 400, "Phiên kết nối không hợp lệ hoặc đã hết hạn."},
      {"exchange refused", "?code=CODE&state=STATE", fakes::CloudReply{500, "{}"}, 502,
       "Không thể hoàn tất kết nối. Hãy quay lại recorder và thử lại."},
      {"paired", "?code=CODE&state=STATE&state=second", std::nullopt, 200,
       "Đã kết nối Kivandor. Bạn có thể đóng tab này."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A minute on per case keeps the start limit away, and each case gets a fresh attempt whose
    // code and state replace CODE and STATE.
    advance(61s);
    const auto [code, state] = authorize(startPairing().authorizationUrl);
    if (c.tokenReply) cloud().Script(OAuthService::kTokenPath, *c.tokenReply);
    std::string query = base::ReplaceAll(c.query, "STATE", state);
    query = base::ReplaceAll(query, "CODE", code);
    // Stderr is captured so the test can check that the exchange failure is logged exactly in the
    // 502 case.
    testing::internal::CaptureStderr();
    const Reply page = get("/auth/callback" + query);
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(page.status, c.status);
    // Every page, success or error, is HTML with a policy that allows inline style only, and with
    // no referrer.
    EXPECT_EQ(page.raw.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.raw.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(page.raw.header("Referrer-Policy"), "no-referrer");
    EXPECT_NE(page.raw.body.find("<p>" + c.message + "</p>"), std::string::npos) << page.raw.body;
    EXPECT_NE(page.raw.body.find(c.status == 200 ? "Kết nối thành công" : "Không thể kết nối"), std::string::npos);
    EXPECT_NE(page.raw.body.find("<html lang=\"vi\">"), std::string::npos);
    EXPECT_EQ(page.raw.body.find("<script"), std::string::npos);
    EXPECT_EQ(base::Contains(logged, "[auth] Kivandor pairing exchange failed"), c.status == 502) << logged;
  }
  // The last case paired successfully; its repeated state parameter did not stop the first value
  // from being used.
  EXPECT_EQ(status(), "authenticated");

  // Another method gets a plain-text 405, yet still carries the same security headers.
  const Reply posted = post("/auth/callback?code=c&state=s");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.raw.body, "Method not allowed\n");
  EXPECT_EQ(posted.raw.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(posted.raw.header("Referrer-Policy"), "no-referrer");
}

}  // namespace
}  // namespace authtest
