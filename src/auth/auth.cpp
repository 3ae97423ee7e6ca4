#include "auth/auth.h"

#include "api/route_table.h"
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
  api::HandleRoutes({
      {"/api/auth/session", api::anyMethod(), sessionHandler},
      {"/api/auth/login", api::anyMethod(), loginHandler},
      // POST only, so that a page elsewhere cannot log the station out with
      // an image or a link.
      {"/api/auth/logout", api::only({"POST"}, "METHOD_NOT_ALLOWED", "method not allowed"), logoutHandler},
      {"/api/auth/pairing/start", api::only({"POST"}, "METHOD_NOT_ALLOWED", "method not allowed"),
       pairingStartHandler},
      {"/api/auth/pairing/complete", api::only({"POST"}, "METHOD_NOT_ALLOWED", "method not allowed"),
       pairingCompleteHandler},
      {"/api/auth/status", api::only({"GET"}, "METHOD_NOT_ALLOWED", "method not allowed"), statusHandler},
      // GET only, checked by the handler: the browser's page answers any
      // other method in plain text, after its own security headers.
      {"/auth/callback", api::anyMethod(), callbackHandler},
  });
  logger().Info().Msg("Auth module initialized (device pairing)");
}

}  // namespace auth
