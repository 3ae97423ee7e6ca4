#include "auth/auth.h"

#include "api/api.h"
#include "auth/session.h"

namespace auth {

void Init() {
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
