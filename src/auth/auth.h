#pragma once

// The station's device session with the Kivandor cloud and the pairing that
// makes it. The login and logout hooks are in auth/hooks.h.

#include <chrono>
#include <stop_token>
#include <string>

#include "auth/hooks.h"
#include "base/error.h"
#include "base/time.h"

namespace auth {

// Registers the routes of the session and of pairing. Starts no task.
void Init();

// Restores the stored device session in a task of its own and returns at
// once. Called once, after every module's Init, so that the hooks a restored
// session calls are in place.
void StartSessionRestore();

// Whether a device session is installed (also one whose token has expired).
bool HasDeviceSession();
// Waits until the restore that StartSessionRestore started has ended,
// restored or not, at most for the timeout or until the stop; true when it
// has ended (at once when none runs).
bool WaitForSessionRestore(std::chrono::nanoseconds timeout, std::stop_token stop = {});
// Waits until a device session is installed (restored, paired or renewed)
// or the stop; true when there is one.
bool WaitForDeviceSession(std::stop_token stop);

// The current access token, renewed first when it has 60 seconds or less to
// live. Renewals happen one at a time; callers that arrive meanwhile wait and
// then get the renewed token.
base::Result<std::string> GetDeviceAccessToken();
inline base::Result<std::string> GetAccessToken() { return GetDeviceAccessToken(); }
// The same, renewing also when the token has no more than minimum to live.
base::Result<std::string> EnsureAccessTokenLifespan(std::chrono::nanoseconds minimum);

// The signed-in account (a JSON object, possibly empty), also of a session
// whose token has expired; fails when there is no session.
base::Result<AccountData> GetDeviceAccount();

// A new pairing attempt: the connect address to open in the browser and the
// time the attempt expires.
struct PairingStart {
  std::string authorizationUrl;
  base::Time expiresAt;
};
base::Result<PairingStart> StartPairing();
// The error text of StartPairing when too many attempts were started.
inline constexpr const char* kPairingRateLimited = "too many pairing attempts";

}  // namespace auth
