#include "camera/organization.h"

#include <cctype>
#include <limits>
#include <string>

#include "app/log.h"
#include "auth/hooks.h"
#include "externalapi/hooks.h"
#include "store/store.h"

namespace camera {

int64_t organizationIDFromAccount(const api::Json& account) {
  if (!account.is_object()) return 0;
  auto found = account.find("organizationId");
  if (found == account.end()) found = account.find("orgid");
  if (found == account.end()) return 0;
  const api::Json& value = *found;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t number = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // A number too large for an id is no id.
    if (number > (std::numeric_limits<int64_t>::max() - (text[i] - '0')) / 10) return 0;
    number = number * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits) return 0;
  return negative ? -number : number;
}

// Login and logout keep the stored organisation in step with the account.
// Account data without an organisation leaves the stored one alone: the
// session's account data never carries one, and clearing it would undo what
// the operator set in the settings.
void installAccountHooks() {
  auth::LoginHook = [previous = auth::LoginHook](const auth::AccountData& account) {
    if (previous) previous(account);
    const int64_t orgId = organizationIDFromAccount(account);
    if (orgId == 0) return;
    app::Log().Info().Int("orgID", orgId).Msg("[camera] Syncing OrganizationID from Login");
    store::UpdateOrganizationID(orgId);
  };
  auth::LogoutHook = [previous = auth::LogoutHook] {
    if (previous) previous();
    app::Log().Info().Msg("[camera] Clearing OrganizationID from Logout");
    store::UpdateOrganizationID(0);
  };
  externalapi::OrganizationIDProvider = store::GetOrganizationID;
}

}  // namespace camera
