// The organisation id that follows the signed-in account through the
// session's login and logout hooks, and the order service's view of it.

#include <gtest/gtest.h>

#include "api/json.h"
#include "auth/hooks.h"
#include "camera/organization.h"
#include "db/db.h"
#include "db/settings.h"
#include "externalapi/hooks.h"
#include "models/app_settings.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

class AccountHooks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::InitAt(dir_.path())); }
  void TearDown() override { db::Close(); }

  // If the setting cannot be read, a failure is recorded and default settings are returned.
  models::AppSettings storedSettings() {
    models::AppSettings settings;
    EXPECT_TRUE(db::GetSetting(models::kAppSettingsKey, settings));
    return settings;
  }

  testsupport::TempDir dir_;
};

// 42.9 truncates to 42. A string is read from its leading digits, so "17abc" gives 17 but "abc17"
// gives 0, and a number too large for int64 also gives 0. organizationId wins over orgid when both
// are present. A boolean, another key or an empty object give 0.
TEST(OrganizationFromAccount, KeysAndValueForms) {
  const std::pair<api::Json, int64_t> cases[] = {
      {api::Json{{"organizationId", 42.9}}, 42},
      {api::Json{{"organizationId", 7}}, 7},
      {api::Json{{"orgid", "17abc"}}, 17},
      {api::Json{{"orgid", "abc17"}}, 0},
      {api::Json{{"orgid", "99999999999999999999999"}}, 0},
      {api::Json{{"organizationId", 5}, {"orgid", 9}}, 5},
      {api::Json{{"organizationId", true}}, 0},
      {api::Json{{"displayName", "Kivandor đã kết nối"}}, 0},
      {api::Json::object(), 0},
  };
  for (const auto& [account, want] : cases) EXPECT_EQ(camera::organizationIDFromAccount(account), want) << account.dump();
}

TEST_F(AccountHooks, KeepTheOrganisationInStep) {
  int previousLogins = 0;
  // An earlier login hook is set first; previousLogins reaching 1 shows installAccountHooks still
  // calls it.
  auth::LoginHook = [&](const auth::AccountData&) { ++previousLogins; };
  auth::LogoutHook = nullptr;
  store::loadConfig();
  camera::installAccountHooks();
  ASSERT_TRUE(externalapi::OrganizationIDProvider);

  // One login updates three places: the provider the order service asks, the stored settings, and
  // the text setting "42".
  auth::LoginHook(api::Json{{"organizationId", 42.9}});
  EXPECT_EQ(previousLogins, 1);
  EXPECT_EQ(externalapi::OrganizationIDProvider(), 42);
  EXPECT_EQ(storedSettings().organizationId, 42);
  EXPECT_EQ(db::GetSettingText("organization_id").value_or(""), "42");

  // The session's own account data carries no organisation: it stays.
  auth::LoginHook(api::Json{{"displayName", "Kivandor đã kết nối"}});
  EXPECT_EQ(store::GetOrganizationID(), 42);

  // Logout clears the id to 0 in both the store and the saved settings.
  auth::LogoutHook();
  EXPECT_EQ(store::GetOrganizationID(), 0);
  EXPECT_EQ(storedSettings().organizationId, 0);
  // Both hooks are reset so later tests in the process start without them.
  auth::LoginHook = nullptr;
  auth::LogoutHook = nullptr;
}

}  // namespace
