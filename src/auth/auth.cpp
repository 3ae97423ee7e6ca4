#include "auth/auth.h"

#include "api/api.h"
#include "app/app.h"
#include "app/hooks.h"
#include "auth/session.h"

namespace auth {

namespace {

// A click on the tray's signed-out account entry pairs the station: the
// connect page opens in the browser.
base::Status startPairingFromTray() {
  auto started = StartPairing();
  if (!started) return std::unexpected(started.error());
  app::OpenURL(started->authorizationUrl);
  return base::Ok();
}

}  // namespace

void Init() {
  app::TrayLoginHook = startPairingFromTray;
  api::HandleFunc("api/auth/session", sessionHandler);
  api::HandleFunc("api/auth/login", loginHandler);
  api::HandleFunc("api/auth/logout", logoutHandler);
  api::HandleFunc("api/auth/pairing/start", pairingStartHandler);
  api::HandleFunc("api/auth/pairing/complete", pairingCompleteHandler);
  api::HandleFunc("api/auth/status", statusHandler);
  api::HandleFunc("auth/callback", callbackHandler);
  logger().Info().Msg("Auth module initialized (device pairing)");
}

}  // namespace auth
