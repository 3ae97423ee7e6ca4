#pragma once

// Inside the module: the session state that pairing and the routes share.
// The state itself lives in session.cpp, behind these functions.

#include <string>
#include <string_view>

#include "app/log.h"
#include "auth/endpoints.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace auth {

const app::Logger& logger();

// One pairing attempt: at most one is pending at a time.
struct PairingAttempt {
  std::string state;
  std::string verifier;
  std::string deviceId;
  std::string redirectURI;
  base::Time expiresAt;
  bool exchangeDone = false;
};

inline constexpr const char* kInvalidPairingState = "invalid pairing state";

// The stored device id, or a new one stored now.
base::Result<std::string> getOrCreateDeviceID();

// Puts the attempt into the pending slot (replacing any) and clears the last
// pairing error.
void storePendingAttempt(PairingAttempt attempt);
// Takes the pending attempt whose state equals the given one; a wrong state
// leaves it pending.
base::Result<PairingAttempt> consumePairingAttempt(std::string_view state);
// After a failed code exchange.
void setLastPairingError(std::string text);
// Installs the session of a finished pairing and stores its refresh token;
// when the token cannot be stored, the whole state is cleared and the error
// returned.
base::Status installPairedSession(const DeviceSession& session);
// Hands the account to LoginHook in a task of its own.
void notifyDeviceLogin(const api::Json& account);

// Routes.
void sessionHandler(net::ResponseWriter& w, net::Request& r);
void loginHandler(net::ResponseWriter& w, net::Request& r);
void logoutHandler(net::ResponseWriter& w, net::Request& r);
void statusHandler(net::ResponseWriter& w, net::Request& r);
void pairingStartHandler(net::ResponseWriter& w, net::Request& r);
void pairingCompleteHandler(net::ResponseWriter& w, net::Request& r);
void callbackHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace auth
