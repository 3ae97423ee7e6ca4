#include "camera/camera.h"

#include "app/log.h"
#include "auth/hooks.h"
#include "camera/store.h"
#include "externalapi/hooks.h"

namespace camera {

namespace {

// Login and logout keep the stored organisation in step with the account.
// Account data without an organisation leaves the stored one alone: the
// session's account data never carries one, and clearing it would undo what
// the operator set in the settings.
void wrapAccountHooks() {
  auto previousLogin = auth::LoginHook;
  auth::LoginHook = [previousLogin](const auth::AccountData& account) {
    if (previousLogin) previousLogin(account);
    const int64_t orgId = organizationIDFromAccount(account);
    if (orgId == 0) return;
    app::Log().Info().Int("orgID", orgId).Msg("[camera] Syncing OrganizationID from Login");
    UpdateOrganizationID(orgId);
  };

  auto previousLogout = auth::LogoutHook;
  auth::LogoutHook = [previousLogout] {
    if (previousLogout) previousLogout();
    app::Log().Info().Msg("[camera] Clearing OrganizationID from Logout");
    UpdateOrganizationID(0);
  };
}

}  // namespace

void Init() {
  loadConfig();
  wrapAccountHooks();
  externalapi::OrganizationIDProvider = GetOrganizationID;
}

void Stop() {}

}  // namespace camera
