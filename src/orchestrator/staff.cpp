/*
 * Looks up organisation members through the external API and caches each organisation's list, with
 * its fetch time, in a process-wide map guarded by a shared mutex. Readers take the shared lock,
 * and a refresh takes the exclusive lock only to store its result. ValidateStaff matches a scanned
 * staff id against that list. CheckPackingStaff asks the cloud device client instead and uses no
 * cache.
 */
#include "orchestrator/staff.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "cloud/client.h"
#include "orchestrator/module_log.h"

namespace orchestrator {

namespace {

// Age after which a cached list is fetched again; it is compared against steady_clock, so changes
// to the wall clock neither shorten nor stretch it.
constexpr auto kStaffMembersLifetime = std::chrono::minutes(30);
constexpr auto kCloudTimeout = std::chrono::seconds(30);

// A fetched member list together with the moment it was fetched.
struct CachedMembers {
  std::vector<externalapi::OrganizationMember> members;
  std::chrono::steady_clock::time_point fetchedAt;
};

// Per organisation; never emptied while the process runs.
std::shared_mutex staffMembersMu;
std::map<std::string, CachedMembers> staffMembersCache;

}  // namespace

base::Result<std::vector<externalapi::OrganizationMember>> GetStaffMembers(const std::string& organizationID) {
  // The empty id and "0" are rejected before any cache lookup or fetch, so neither is ever cached.
  if (organizationID.empty() || organizationID == "0") return base::Fail("invalid organization ID");
  {
    std::shared_lock lock(staffMembersMu);
    auto it = staffMembersCache.find(organizationID);
    // An empty cached list counts as a miss, so an organisation whose last fetch returned no
    // members is fetched again on every call.
    if (it != staffMembersCache.end() && !it->second.members.empty() &&
        std::chrono::steady_clock::now() - it->second.fetchedAt < kStaffMembersLifetime) {
      return it->second.members;
    }
  }
  // Two misses at once both fetch; the later store wins.
  auto fetched = externalapi::GetOrganizationMembers(base::Context::Background(), organizationID);
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<externalapi::OrganizationMember> members(fetched->items.begin(), fetched->items.end());
  std::unique_lock lock(staffMembersMu);
  // The exclusive lock is taken only after the fetch, so other callers keep reading the cache
  // while the network call runs.
  staffMembersCache[organizationID] = CachedMembers{members, std::chrono::steady_clock::now()};
  return members;
}

std::pair<bool, std::string> ValidateStaff(const std::string& organizationID, const std::string& staffID) {
  auto members = GetStaffMembers(organizationID);
  if (!members) {
    log().Error().Err(members.error()).Str("orgID", organizationID).Msg(
        "[staff] Failed to get staff members for validation");
    return {false, ""};
  }
  for (const externalapi::OrganizationMember& member : *members) {
    // The numeric id is compared as its decimal text, so staff id "42" matches a member with id 42
    // but "042" does not.
    if (std::to_string(member.id) == staffID || member.userId == staffID) {
      return {true, member.displayName.empty() ? member.userName : member.displayName};
    }
  }
  return {false, ""};
}

base::Status CheckPackingStaff(const std::string& staffID) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(client.error());
  auto staff = client->GetPackingStaff(base::Context::Background(), staffID);
  if (!staff) return std::unexpected(staff.error());
  return base::Ok();
}

}  // namespace orchestrator
