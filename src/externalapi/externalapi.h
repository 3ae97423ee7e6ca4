#pragma once

// The client of the Marlowen order-management service: organisation members
// and the relay of order notes. Every call carries the device session's
// access token and the organisation (hooks.h) in the "Organization" header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/context.h"
#include "base/error.h"
#include "externalapi/hooks.h"

namespace externalapi {

// The service's API origin followed by /inventory, and its override.
inline constexpr const char* kDefaultBaseURL = "https://api.marlowen.com/inventory";
inline constexpr const char* kBaseURLVariable = "KIVANDOR_OMS_BASE_URL";

// The address calls are made under (read at each use).
std::string BaseURL();

struct OrganizationMember {
  int64_t id = 0;
  std::string uid;
  std::string userId;
  std::string userName;
  std::string name;
  std::string displayName;
  std::string email;
  std::optional<std::string> phoneNumber;
  bool isOwner = false;
  api::Json role;
  std::string nickname;
  std::string status;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using M = OrganizationMember;
    return std::tuple{field("id", &M::id),
                      field("uid", &M::uid, kOmitEmpty),
                      field("userId", &M::userId),
                      field("userName", &M::userName),
                      field("name", &M::name, kOmitEmpty),
                      field("displayName", &M::displayName),
                      field("email", &M::email, kOmitEmpty),
                      field("phoneNumber", &M::phoneNumber, kOmitEmpty),
                      field("isOwner", &M::isOwner),
                      field("role", &M::role, kOmitEmpty),
                      field("nickname", &M::nickname, kOmitEmpty),
                      field("status", &M::status)};
  }
};

struct OrganizationMembers {
  int64_t total = 0;
  api::NullableList<OrganizationMember> items;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("total", &OrganizationMembers::total),
                      api::field("items", &OrganizationMembers::items)};
  }
};

// An error reply of the service; carried by the returned base::Error (find
// it with error.As<externalapi::UpstreamError>()).
struct UpstreamError {
  int StatusCode = 0;
  std::string Body;  // the first 8,192 bytes of the reply, trimmed

  // "External API returned status 500: <body>", or without ": <body>".
  std::string Error() const;
};

// Registers /api/external/organization/members and /api/external/order/notes.
void Init();

// The members of the organisation (its id as decimal text; "" and "0" are
// refused with "invalid organization ID").
base::Result<OrganizationMembers> GetOrganizationMembers(const base::Context& ctx, std::string_view organizationID);

}  // namespace externalapi
