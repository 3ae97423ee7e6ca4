#include "camera/camera.h"

#include "app/log.h"
#include "auth/hooks.h"
#include "app/task.h"
#include "camera/gpu_manager.h"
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

// The GPU manager reads and changes the hardware settings through the store,
// never holding the store lock while it probes.
void connectHardwareSettings() {
  HWSettingsAccess access;
  access.read = [] {
    std::shared_lock lock(ConfigMutex());
    return GetConfig().Settings;
  };
  access.update = [](const std::function<bool(models::AppSettings&)>& change) {
    std::unique_lock lock(ConfigMutex());
    if (change(GetConfig().Settings)) (void)saveToDB(GetConfig());
  };
  SetHWSettingsAccess(std::move(access));
}

models::AppSettings settingsCopy() {
  std::shared_lock lock(ConfigMutex());
  return GetConfig().Settings;
}

}  // namespace

void Init() {
  loadConfig();
  connectHardwareSettings();
  SyncConfigToInternal(settingsCopy());

  wrapAccountHooks();
  externalapi::OrganizationIDProvider = GetOrganizationID;

  app::Go(EnsureHWCapabilities);
}

void Stop() {}

}  // namespace camera
