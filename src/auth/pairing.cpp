// Device pairing: an authorization-code flow with PKCE (S256) in which the
// station is the public client "kivandor-recorder".

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/api.h"
#include "app/clock.h"
#include "auth/auth.h"
#include "auth/session.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "net/url.h"
#include "platform/folders.h"

namespace auth {

namespace {

using namespace std::chrono_literals;

// The expiry stored with each attempt is this long after StartPairing's call, and the same time is
// returned to the caller.
constexpr auto kAttemptLifetime = 10min;
constexpr auto kExchangeTimeout = 15s;
// State and verifier are base64url-encoded without padding, so 32 bytes give 43 characters and 64
// bytes give 86.
constexpr size_t kStateBytes = 32;
constexpr size_t kVerifierBytes = 64;
// validCodeAndState applies both caps to the callback's query and to the complete request's body
// before any attempt is looked up.
constexpr size_t kMaxCodeLength = 2048;
constexpr size_t kMaxStateLength = 256;
constexpr const char* kClientId = "kivandor-recorder";
constexpr const char* kPairingFailedText = "Không thể hoàn tất kết nối Kivandor. Vui lòng thử lại.";

// At most kLimit attempts start in any window; a window opens at the first
// attempt after the previous one ended.
class FixedWindowLimiter {
 public:
  // Example: attempts at 0, 10, 20, 30 and 40 seconds are allowed, one at 50 is refused, and one
  // at 60 opens a new window. A refused attempt neither counts nor moves the window.
  bool Allow(base::Time at) {
    std::lock_guard lock(mu_);
    if (!windowStart_ || at - *windowStart_ >= kWindow) {
      windowStart_ = at;
      count_ = 0;
    }
    if (count_ >= kLimit) return false;
    ++count_;
    return true;
  }

 private:
  static constexpr int kLimit = 5;
  static constexpr auto kWindow = 60s;
  std::mutex mu_;
  std::optional<base::Time> windowStart_;
  int count_ = 0;
};

// One limiter serves the process, so the tray entry and the start route share the same five
// attempts per window.
FixedWindowLimiter pairingLimiter;

// "2026-01-31T08:00:00Z"
std::string formatUTCSeconds(base::Time t) {
  // Drops the sub-second part before formatting, so the result carries whole seconds only.
  return base::FormatRFC3339NanoUTC(base::Time::FromUnix(t.UnixSeconds()));
}

std::string recorderDeviceName() {
  char host[256] = {};
  std::string name;
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even when the host name is truncated.
  if (::gethostname(host, sizeof host - 1) == 0) name = host;
  if (name.empty()) name = "Recorder";
  return name + " (" + platform::kPlatformName + ")";
}

// The challenge is the SHA-256 of the verifier's text, encoded as unpadded base64url.
std::string codeChallenge(std::string_view verifier) { return base::Base64RawURL(base::Sha256(verifier)); }

// The connect page with the attempt's members added to its own query, keys
// in alphabetical order.
base::Result<std::string> buildConnectURL(const PairingAttempt& attempt) {
  auto address = endpointURL(kConnectEndpoint);
  if (!address) return std::unexpected(address.error());
  // Dereferencing is sound here because endpointURL has already parsed and accepted the same
  // address.
  boost::urls::url url = *boost::urls::parse_uri(*address);

  const std::pair<std::string, std::string> members[] = {
      {"response_type", "code"},
      {"client_id", kClientId},
      {"redirect_uri", attempt.redirectURI},
      {"state", attempt.state},
      {"code_challenge", codeChallenge(attempt.verifier)},
      {"code_challenge_method", "S256"},
      {"device_id", attempt.deviceId},
      {"device_name", recorderDeviceName()},
  };
  net::QueryValues query;
  // The connect address's own query members are kept, except those whose key the attempt sets, so
  // a configured "state" can never win over the attempt's own.
  for (auto& pair : net::ParseQuery(url.encoded_query())) {
    const bool replaced = std::any_of(std::begin(members), std::end(members),
                                      [&](const auto& member) { return member.first == pair.first; });
    if (!replaced) query.push_back(std::move(pair));
  }
  query.insert(query.end(), std::begin(members), std::end(members));
  // The sort is stable, so repeated keys keep their order. Example: "?lang=vi&state=old" ends with
  // lang between device_name and redirect_uri, and the old state is gone.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  url.set_encoded_query(net::EncodeQuery(query));
  return std::string(url.buffer());
}

base::Result<DeviceSession> exchangeAuthorizationCode(const PairingAttempt& attempt, const std::string& code) {
  auto url = endpointURL(kTokenEndpoint);
  if (!url) return std::unexpected(url.error());
  api::Json body = api::Json::object();
  body["code"] = code;
  body["codeVerifier"] = attempt.verifier;
  body["deviceId"] = attempt.deviceId;
  body["grantType"] = "authorization_code";
  body["redirectUri"] = attempt.redirectURI;
  auto reply = postJSON(*url, body, kExchangeTimeout);
  if (!reply) return std::unexpected(reply.error());
  // The time is taken after the reply arrives, so the expiry counts from receipt and never lies
  // later than the server intended.
  const base::Time receivedAt = app::Now();
  // Length is checked before status, so a truncated body is never parsed and never reported as an
  // HTTP error.
  if (replyTooLong(*reply)) return base::Fail("invalid token response");
  if (reply->status != 200) return base::Failf("token endpoint returned HTTP {}", reply->status);
  auto session = sessionFromTokenReply(reply->body, attempt.deviceId, receivedAt);
  if (!session) return base::Fail("invalid token response");
  return std::move(*session);
}

// Only a failed exchange records the shown error text. A failed install returns its own error, and
// the login hooks run only after the session is installed.
base::Result<DeviceSession> finishPairingAttempt(const PairingAttempt& attempt, const std::string& code) {
  auto session = exchangeAuthorizationCode(attempt, code);
  if (!session) {
    setLastPairingError(kPairingFailedText);
    return session;
  }
  if (auto installed = installPairedSession(*session); !installed) return std::unexpected(installed.error());
  notifyDeviceLogin(session->account);
  return session;
}

// The attempt is looked up by state first, so an unknown state fails without contacting the token
// endpoint.
base::Result<DeviceSession> completePairing(const std::string& code, std::string_view state) {
  auto attempt = consumePairingAttempt(state);
  if (!attempt) return std::unexpected(attempt.error());
  return finishPairingAttempt(*attempt, code);
}

bool validCodeAndState(const std::string& code, const std::string& state) {
  return !code.empty() && !state.empty() && code.size() <= kMaxCodeLength && state.size() <= kMaxStateLength;
}

struct PairingCompleteRequest {
  std::string code;
  std::string state;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("code", &PairingCompleteRequest::code),
                      api::field("state", &PairingCompleteRequest::state)};
  }
};

// renderCallback fills each brace placeholder once, with HTML-escaped text.
constexpr std::string_view kCallbackPage = R"(<!DOCTYPE html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kivandor Recorder</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: #0f172a; color: #e2e8f0;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
.card { max-width: 32rem; padding: 2rem; border: 1px solid #334155; border-radius: 1rem; text-align: center; }
h1 { margin: 0 0 1rem; font-size: 1.5rem; }
p { margin: 0; line-height: 1.5; }
</style>
</head>
<body>
<main class="card">
<h1>{heading}</h1>
<p>{message}</p>
</main>
</body>
</html>
)";

// The heading is substituted before the message, so message text that contains "{heading}" is
// never replaced in turn.
void renderCallback(net::ResponseWriter& w, int status, bool success, std::string_view message) {
  std::string page(kCallbackPage);
  const std::string heading = success ? "Kết nối thành công" : "Không thể kết nối";
  page.replace(page.find("{heading}"), std::string_view("{heading}").size(), base::EscapeHTML(heading));
  page.replace(page.find("{message}"), std::string_view("{message}").size(), base::EscapeHTML(message));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(page);
}

}  // namespace

// The rate limit is checked before anything else, so even an attempt that later fails counts
// toward the window.
base::Result<PairingStart> StartPairing() {
  if (!pairingLimiter.Allow(app::Now())) return base::Fail(kPairingRateLimited);
  auto state = base::RandomBytes(kStateBytes);
  if (!state) return base::Fail("could not create pairing state");
  auto verifier = base::RandomBytes(kVerifierBytes);
  if (!verifier) return base::Fail("could not create PKCE verifier");
  auto deviceId = getOrCreateDeviceID();
  if (!deviceId) return base::Fail("could not load recorder identity");

  PairingAttempt attempt{base::Base64RawURL(*state), base::Base64RawURL(*verifier), std::move(*deviceId),
                         envOrDefault(kRedirectEndpoint), app::Now() + kAttemptLifetime};
  storePendingAttempt(attempt);
  // The attempt stays stored when the connect address is refused.
  auto connectURL = buildConnectURL(attempt);
  if (!connectURL) return std::unexpected(connectURL.error());
  return PairingStart{std::move(*connectURL), attempt.expiresAt};
}

void pairingStartHandler(net::ResponseWriter& w, net::Request&) {
  auto started = StartPairing();
  if (!started) {
    // The sixty seconds match the limiter's window length, although the window may reopen sooner.
    if (started.error().Is(kPairingRateLimited)) {
      w.Header().Set("Retry-After", "60");
      api::ErrorWithData(w, 429, "RATE_LIMITED", nullptr, started.error());
      return;
    }
    api::ErrorWithData(w, 500, "PAIRING_START_FAILED", nullptr, started.error());
    return;
  }
  api::Json data = api::Json::object();
  data["authorizationUrl"] = started->authorizationUrl;
  data["expiresAt"] = formatUTCSeconds(started->expiresAt);
  api::Success(w, data);
}

void pairingCompleteHandler(net::ResponseWriter& w, net::Request& r) {
  PairingCompleteRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) {
    api::ErrorWithData(w, 400, "INVALID_PAIRING_COMPLETE", nullptr, bound.error());
    return;
  }
  if (!validCodeAndState(request.code, request.state)) {
    api::ErrorWithData(w, 400, "INVALID_PAIRING_COMPLETE", nullptr, std::string("invalid pairing complete payload"));
    return;
  }
  // Every completion failure, an unknown state included, answers 502.
  auto session = completePairing(request.code, request.state);
  if (!session) {
    api::ErrorWithData(w, 502, "PAIRING_COMPLETE_FAILED", nullptr, session.error());
    return;
  }
  api::Json data = api::Json::object();
  data["deviceId"] = session->deviceId;
  data["expiresAt"] = formatUTCSeconds(session->expiresAt);
  api::Success(w, data);
}

void callbackHandler(net::ResponseWriter& w, net::Request& r) {
  // These headers are set before the method check, so the 405 answer carries them too.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  w.Header().Set("Referrer-Policy", "no-referrer");
  if (r.method != "GET") {
    net::WriteError(w, "Method not allowed", 405);
    return;
  }
  const std::string code = r.query("code");
  const std::string state = r.query("state");
  if (!validCodeAndState(code, state)) {
    renderCallback(w, 400, false, "Yêu cầu kết nối không hợp lệ.");
    return;
  }
  auto attempt = consumePairingAttempt(state);
  if (!attempt) {
    renderCallback(w, 400, false, "Phiên kết nối không hợp lệ hoặc đã hết hạn.");
    return;
  }
  // The exchange error is only logged; the page shows a fixed message so that server details do
  // not reach the browser.
  if (auto finished = finishPairingAttempt(*attempt, code); !finished) {
    logger().Warn().Err(finished.error()).Msg("[auth] Kivandor pairing exchange failed");
    renderCallback(w, 502, false, "Không thể hoàn tất kết nối. Hãy quay lại recorder và thử lại.");
    return;
  }
  renderCallback(w, 200, true, "Đã kết nối Kivandor. Bạn có thể đóng tab này.");
}

}  // namespace auth
