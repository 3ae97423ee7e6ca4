// The device session: the tokens in memory, the refresh token in the
// credential store, renewal, restore at start, logout and the session routes.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "api/api.h"
#include "app/app.h"
#include "app/clock.h"
#include "app/task.h"
#include "auth/auth.h"
#include "auth/session.h"
#include "base/crypto.h"
#include "db/settings.h"
#include "platform/credentials.h"

namespace auth {

namespace {

using namespace std::chrono_literals;

constexpr auto kRenewalMargin = 60s;
constexpr auto kRefreshDeadline = 15s;
constexpr auto kLogoutDeadline = 10s;
constexpr const char* kNoSession = "no active Kivandor device session";
constexpr const char* kDeviceIdKey = "kivandor_device_id";
constexpr const char* kCredentialService = "Kivandor Recorder";

// Lock order: refreshMu, then sessionMu, then sessionEventsMu (below). No
// network call is made under sessionMu; the generation lets a renewal or
// restore that ran without it see whether logout or a pairing changed the
// session meanwhile.
std::mutex refreshMu;
std::shared_mutex sessionMu;
std::optional<PairingAttempt> pendingAttempt;
std::shared_ptr<const DeviceSession> session;
std::string lastPairingError;
uint64_t sessionGeneration = 0;

std::mutex deviceIdMu;

// What waiters for a session watch: whether the restore at start runs, and
// how many sessions were installed so far. Taken after sessionMu where both
// meet; a waiter never holds it while it takes sessionMu.
std::mutex sessionEventsMu;
std::condition_variable_any sessionEvents;
bool restoreRunning = false;
uint64_t sessionInstalls = 0;

// Changes what the waiters watch, then wakes them.
template <class Change>
void tellSessionWaiters(Change change) {
  {
    std::lock_guard lock(sessionEventsMu);
    change();
  }
  sessionEvents.notify_all();
}

void countSessionInstall() { tellSessionWaiters([] { ++sessionInstalls; }); }
void setRestoreRunning(bool running) { tellSessionWaiters([running] { restoreRunning = running; }); }

// Ends the restore's run however the restore ends.
struct RestoreEnd {
  ~RestoreEnd() { setRestoreRunning(false); }
};

std::shared_ptr<const DeviceSession> currentSession() {
  std::shared_lock lock(sessionMu);
  return session;
}

// Callers hold sessionMu for writing.
void clearStateLocked() {
  pendingAttempt.reset();
  session.reset();
  lastPairingError.clear();
  ++sessionGeneration;
}

void clearDeviceSession() {
  std::unique_lock lock(sessionMu);
  clearStateLocked();
}

std::string credentialFolder() { return app::UserConfigDir() + "/credentials"; }
std::string credentialTarget(std::string_view deviceId) {
  return std::string(kCredentialService) + ":" + std::string(deviceId);
}

base::Status storeRefreshToken(const std::string& deviceId, const std::string& refreshToken) {
  return platform::WriteCredential(credentialFolder(), credentialTarget(deviceId), {deviceId, refreshToken});
}

// The refresh and revoke calls. With a session to fill (refresh) the reply
// must be a valid token reply for the device.
base::Status postDeviceCredential(std::chrono::milliseconds deadline, const Endpoint& endpoint,
                                  const std::string& refreshToken, DeviceSession* renewed,
                                  const std::string& deviceId) {
  auto url = endpointURL(endpoint);
  if (!url) return std::unexpected(url.error());
  api::Json body = api::Json::object();
  body["deviceId"] = deviceId;
  body["refreshToken"] = refreshToken;
  auto reply = postJSON(*url, body, deadline);
  if (!reply) return std::unexpected(reply.error());
  const base::Time receivedAt = app::Now();
  if (replyTooLong(*reply) || (reply->status != 200 && reply->status != 204)) {
    return base::Failf("device credential endpoint returned HTTP {}", reply->status);
  }
  if (renewed == nullptr) return base::Ok();
  std::optional<DeviceSession> fresh;
  if (reply->status == 200) fresh = sessionFromTokenReply(reply->body, deviceId, receivedAt);
  if (!fresh) return base::Fail("invalid refresh response");
  *renewed = std::move(*fresh);
  return base::Ok();
}

base::Result<DeviceSession> refreshWith(const std::string& refreshToken, const std::string& deviceId) {
  DeviceSession renewed;
  if (auto posted = postDeviceCredential(kRefreshDeadline, kRefreshEndpoint, refreshToken, &renewed, deviceId);
      !posted) {
    return std::unexpected(posted.error());
  }
  return renewed;
}

// Installs a renewed session unless logout or a pairing changed the session
// since generation was read. Its refresh token is stored first; the old one
// is most likely revoked by the cloud already, so a failed write does not
// keep the renewed session out: it is logged and the session goes on in
// memory. Returns whether it was installed.
bool installRenewedSession(const DeviceSession& renewed, uint64_t generation) {
  std::unique_lock lock(sessionMu);
  if (sessionGeneration != generation) return false;
  if (auto stored = storeRefreshToken(renewed.deviceId, renewed.refreshToken); !stored) {
    logger().Error().Err(stored.error()).Msg("[auth] Could not store the renewed Kivandor device credential");
  }
  session = std::make_shared<const DeviceSession>(renewed);
  ++sessionGeneration;
  countSessionInstall();
  return true;
}

base::Result<std::string> tokenWithLifespan(std::chrono::nanoseconds minimum) {
  std::lock_guard renewing(refreshMu);
  uint64_t generation = 0;
  std::shared_ptr<const DeviceSession> current;
  {
    std::shared_lock lock(sessionMu);
    current = session;
    generation = sessionGeneration;
  }
  if (!current) return base::Fail(kNoSession);
  const auto remaining = current->expiresAt - app::Now();
  if (remaining > kRenewalMargin && remaining > minimum) return current->accessToken;

  auto renewed = refreshWith(current->refreshToken, current->deviceId);
  if (!renewed) return std::unexpected(renewed.error());
  if (!installRenewedSession(*renewed, generation)) {
    // Logged out, or paired anew, while the renewal ran: the renewed session
    // is not brought back.
    auto replaced = currentSession();
    if (!replaced) return base::Fail(kNoSession);
    return replaced->accessToken;
  }
  notifyDeviceLogin(renewed->account);
  return renewed->accessToken;
}

void restoreDeviceSession() {
  auto deviceId = getOrCreateDeviceID();
  if (!deviceId) return;
  auto credential = platform::ReadCredential(credentialFolder(), credentialTarget(*deviceId));
  if (!credential || credential->secret.empty()) return;
  uint64_t generation = 0;
  {
    std::shared_lock lock(sessionMu);
    generation = sessionGeneration;
  }
  auto renewed = refreshWith(credential->secret, *deviceId);
  if (!renewed) {
    logger().Warn().Err(renewed.error()).Msg("[auth] Could not restore Kivandor device session");
    return;
  }
  if (installRenewedSession(*renewed, generation)) notifyDeviceLogin(renewed->account);
}

void revokeAndClearDeviceSession(std::chrono::milliseconds deadline) {
  auto current = currentSession();
  if (current && !current->refreshToken.empty()) {
    (void)postDeviceCredential(deadline, kRevokeEndpoint, current->refreshToken, nullptr, current->deviceId);
    (void)platform::DeleteCredential(credentialFolder(), credentialTarget(current->deviceId));
  }
  clearDeviceSession();
}

}  // namespace

const app::Logger& logger() {
  static const app::Logger log = app::GetLogger("auth");
  return log;
}

void StartSessionRestore() {
  // Marked before the task starts, so that a waiter right after this call
  // sees the restore as running.
  setRestoreRunning(true);
  app::Go([] {
    const RestoreEnd ended;
    restoreDeviceSession();
  });
}

bool HasDeviceSession() { return currentSession() != nullptr; }

bool WaitForSessionRestore(std::chrono::nanoseconds timeout, std::stop_token stop) {
  std::unique_lock lock(sessionEventsMu);
  return sessionEvents.wait_for(lock, stop, timeout, [] { return !restoreRunning; });
}

bool WaitForDeviceSession(std::stop_token stop) {
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(sessionEventsMu);
      seen = sessionInstalls;
    }
    if (HasDeviceSession()) return true;
    std::unique_lock lock(sessionEventsMu);
    if (!sessionEvents.wait(lock, stop, [seen] { return sessionInstalls != seen; })) return false;
  }
}

base::Result<std::string> GetDeviceAccessToken() { return tokenWithLifespan(std::chrono::nanoseconds::zero()); }

base::Result<std::string> EnsureAccessTokenLifespan(std::chrono::nanoseconds minimum) {
  return tokenWithLifespan(minimum);
}

base::Result<AccountData> GetDeviceAccount() {
  auto current = currentSession();
  if (!current) return base::Fail(kNoSession);
  return current->account;
}

base::Result<std::string> getOrCreateDeviceID() {
  // One caller at a time, so that two first callers cannot store two ids.
  std::lock_guard lock(deviceIdMu);
  if (auto stored = db::GetSettingText(kDeviceIdKey); stored && !stored->empty()) return *stored;
  auto created = base::NewUUID();
  if (!created) return std::unexpected(created.error());
  if (auto saved = db::SetSettingText(kDeviceIdKey, *created); !saved) return std::unexpected(saved.error());
  return *created;
}

void storePendingAttempt(PairingAttempt attempt) {
  std::unique_lock lock(sessionMu);
  pendingAttempt = std::move(attempt);
  lastPairingError.clear();
}

base::Result<PairingAttempt> consumePairingAttempt(std::string_view state) {
  std::unique_lock lock(sessionMu);
  if (!pendingAttempt || pendingAttempt->exchangeDone || app::Now() > pendingAttempt->expiresAt) {
    return base::Fail(kInvalidPairingState);
  }
  const std::string& expected = pendingAttempt->state;
  if (state.size() != expected.size()) return base::Fail(kInvalidPairingState);
  // Time independent of where the texts differ.
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ state[i]);
  }
  if (difference != 0) return base::Fail(kInvalidPairingState);
  pendingAttempt->exchangeDone = true;
  PairingAttempt consumed = std::move(*pendingAttempt);
  pendingAttempt.reset();
  return consumed;
}

void setLastPairingError(std::string text) {
  std::unique_lock lock(sessionMu);
  lastPairingError = std::move(text);
}

base::Status installPairedSession(const DeviceSession& paired) {
  std::unique_lock lock(sessionMu);
  session = std::make_shared<const DeviceSession>(paired);
  lastPairingError.clear();
  ++sessionGeneration;
  if (auto stored = storeRefreshToken(paired.deviceId, paired.refreshToken); !stored) {
    clearStateLocked();
    return stored;
  }
  countSessionInstall();
  return base::Ok();
}

void notifyDeviceLogin(const api::Json& account) {
  if (!LoginHook) return;
  api::Json shown = account;
  if (shown.empty()) shown = api::Json{{"displayName", "Kivandor đã kết nối"}};
  app::Go([hook = LoginHook, shown = std::move(shown)] { hook(shown); });
}

void sessionHandler(net::ResponseWriter& w, net::Request&) {
  auto account = GetDeviceAccount();
  if (!account) {
    api::ErrorWithData(w, 401, "UNAUTHORIZED", nullptr, std::string("no session found"));
    return;
  }
  api::Success(w, *account);
}

void loginHandler(net::ResponseWriter& w, net::Request&) {
  api::ErrorWithData(w, 410, "AUTH_LOGIN_DEPRECATED", nullptr,
                     std::string("legacy login has been removed; use Kivandor device pairing"));
}

void logoutHandler(net::ResponseWriter& w, net::Request&) {
  (void)db::DeleteSetting("auth_user");
  revokeAndClearDeviceSession(kLogoutDeadline);
  if (LogoutHook) LogoutHook();
  logger().Info().Msg("User logged out");
  api::Success(w, api::Json{{"message", "Logged out"}});
}

void statusHandler(net::ResponseWriter& w, net::Request&) {
  std::string status = "anonymous";
  std::string error;
  {
    std::shared_lock lock(sessionMu);
    const base::Time at = app::Now();
    error = lastPairingError;
    if (session && session->expiresAt > at) {
      status = "authenticated";
    } else if (pendingAttempt && pendingAttempt->expiresAt > at) {
      status = "pending";
    } else if (!lastPairingError.empty()) {
      status = "error";
    }
  }
  api::Json data = api::Json::object();
  data["status"] = status;
  data["error"] = error;
  api::Success(w, data);
}

}  // namespace auth
