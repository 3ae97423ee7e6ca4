// Organisation members: the call and its route.

#include <fmt/format.h>

#include "api/api.h"
#include "externalapi/client.h"
#include "externalapi/externalapi.h"
#include "externalapi/routes.h"

namespace externalapi {

namespace {

// The service's reply envelope, decoded leniently; data is left as it is when the reply has none.
struct OrganizationMembersResponse {
  std::string code;
  std::optional<std::string> message;
  OrganizationMembers data;

  static constexpr auto jsonFields() {
    using R = OrganizationMembersResponse;
    return std::tuple{api::field("code", &R::code), api::field("message", &R::message), api::field("data", &R::data)};
  }
};

}  // namespace

// An empty ID and "0" are refused before any request is made, since "0" is the value the
// organisation hook gives when none is known.
base::Result<OrganizationMembers> GetOrganizationMembers(const base::Context& ctx, std::string_view organizationID) {
  if (organizationID.empty() || organizationID == "0") return base::Fail("invalid organization ID");
  const std::string id(organizationID);
  OrganizationMembersResponse reply;
  // The same ID goes into the path and is the organisation the call is authenticated for; the
  // callback fills reply as the body is decoded.
  auto called = doAuthenticatedJSON(ctx, "GET", fmt::format("organizations/{}/members", id), id,
                                    [&](std::string_view body) { return api::DecodeLenient(body, reply); });
  if (!called) return std::unexpected(called.error());
  // An empty code counts as success; only a non-empty code other than "SUCCESS" fails, with the
  // service's own message when it gave a non-empty one.
  if (!reply.code.empty() && reply.code != "SUCCESS") {
    if (reply.message && !reply.message->empty()) return base::Fail(*reply.message);
    return base::Fail("External API request failed");
  }
  return std::move(reply.data);
}

// No known organisation answers 401, a failed call 502, and otherwise the members themselves.
void organizationMembersHandler(net::ResponseWriter& w, net::Request&) {
  auto organizationID = currentOrganizationID();
  if (!organizationID) return api::ErrorWithData(w, 401, "ORGANIZATION_NOT_FOUND", nullptr, organizationID.error());
  auto members = GetOrganizationMembers(base::Context::Background(), *organizationID);
  if (!members) return api::ErrorWithData(w, 502, "EXTERNAL_API_ERROR", nullptr, members.error());
  api::Success(w, *members);
}

}  // namespace externalapi
