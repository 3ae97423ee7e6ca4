/*
 * Fakes the order-management routes for organisation members and order notes. Each route is
 * wrapped by a guard that checks the bearer token through the FakeCloud, requires an Organization
 * header, then passes that header and the path segments to the handler. Members and notes are kept
 * per organisation under mu_. Members fall back to a fixed two-entry list until a test sets them,
 * and notes pile up in memory per organisation and order. Tests set members through SetMembers or
 * a control route, and read notes back through Notes.
 */
#include "fakes/cloud_oms.h"

#include "base/strings.h"
#include "base/time.h"
#include "fakes/cloud.h"

namespace fakes {

namespace {

using nlohmann::json;

// Errors here are a flat {"code","message"}, unlike success replies, which carry "data".
void writeError(net::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  WriteJSON(w, status, {{"code", code}, {"message", message}});
}

// The two entries differ in shape: the second has no email or phone number, and its "role" is an
// object where the first has a string.
json defaultMembers() {
  return json::array({{{"id", 1},
                       {"userId", "u_owner"},
                       {"userName", "owner"},
                       {"displayName", "Chủ cửa hàng"},
                       {"email", "owner@example.com"},
                       {"phoneNumber", nullptr},
                       {"isOwner", true},
                       {"role", "owner"},
                       {"status", "active"}},
                      {{"id", 2},
                       {"userId", "u_packer"},
                       {"userName", "packer"},
                       {"displayName", "Nhân viên đóng gói"},
                       {"isOwner", false},
                       {"role", {{"name", "packer"}}},
                       {"status", "active"}}});
}

}  // namespace

OrderService::OrderService(FakeCloud& cloud) {
  // Checks every route makes first: the token, then the organisation header.
  auto guarded = [&cloud](auto handler) {
    return [&cloud, handler](net::ResponseWriter& w, net::Request& r) {
      if (!cloud.Authorized(r)) return writeError(w, 401, "UNAUTHORIZED", "invalid or missing access token");
      const std::string organization = r.header("Organization");
      if (organization.empty()) return writeError(w, 400, "BAD_REQUEST", "Organization header is required");
      handler(w, r, organization, PathSegments(r));
    };
  };
  const std::string base = kBasePath;

  cloud.Route("GET", base + "/organizations/*/members",
              guarded([this](net::ResponseWriter& w, net::Request&, const std::string& organization,
                             const std::vector<std::string>& segments) {
                // The organisation named in the path must match the header; asking for another
                // organisation's members gets 403.
                if (segments[2] != organization) return writeError(w, 403, "FORBIDDEN", "organization mismatch");
                std::lock_guard lock(mu_);
                const auto it = members_.find(organization);
                // The stored list is copied, or the defaults are used when none is set; "total" is
                // the item count, 2 for the defaults.
                const json items = it != members_.end() ? it->second : defaultMembers();
                WriteJSON(w, 200,
                          {{"code", "SUCCESS"}, {"message", nullptr}, {"data", {{"total", items.size()}, {"items", items}}}});
              }));

  cloud.Route("GET", base + "/orders/*/notes",
              guarded([this](net::ResponseWriter& w, net::Request&, const std::string& organization,
                             const std::vector<std::string>& segments) {
                // Notes takes mu_ itself, so it is called here without the lock; holding the lock
                // first would deadlock on this non-recursive mutex.
                WriteJSON(w, 200, {{"code", "SUCCESS"}, {"data", {{"items", Notes(organization, segments[2])}}}});
              }));

  cloud.Route("POST", base + "/orders/*/notes",
              guarded([this](net::ResponseWriter& w, net::Request& r, const std::string& organization,
                             const std::vector<std::string>& segments) {
                // The media type is checked before the body, so valid JSON sent with another
                // Content-Type still gets 415.
                if (!r.header("Content-Type").starts_with("application/json")) {
                  return writeError(w, 415, "UNSUPPORTED_MEDIA_TYPE", "a JSON body is required");
                }
                const json body = json::parse(r.body(), nullptr, false);
                if (!body.is_object() || !body.contains("note") || !body["note"].is_string()) {
                  return writeError(w, 400, "BAD_REQUEST", "note is required");
                }
                std::lock_guard lock(mu_);
                // nextId_ is shared by all organisations and orders, so note ids rise across the
                // whole service, not per order.
                json note = {{"id", nextId_++},
                             {"note", body["note"]},
                             {"createTime", base::FormatRFC3339NanoUTC(base::Now())},
                             {"userName", "Kivandor"}};
                // operator[] creates a null entry for a new organisation-and-order pair, which
                // becomes an empty array before the push.
                auto& list = notes_[{organization, segments[2]}];
                if (!list.is_array()) list = json::array();
                list.push_back(note);
                WriteJSON(w, 200, {{"code", "SUCCESS"}, {"data", note}});
              }));

  cloud.ControlRoute("POST", "/_fake/oms/members", [this](net::ResponseWriter& w, net::Request& r) {
    // The body replaces the whole member list for the organisation named in the query and is
    // stored without checks.
    SetMembers(r.query("organization"), json::parse(r.body(), nullptr, false));
    WriteJSON(w, 200, json::object());
  });
}

void OrderService::SetMembers(const std::string& organizationId, json members) {
  std::lock_guard lock(mu_);
  members_[organizationId] = std::move(members);
}

// A copy is returned; a pair with no notes gives an empty array, as the GET route shows for such
// an order.
json OrderService::Notes(const std::string& organizationId, const std::string& orderId) const {
  std::lock_guard lock(mu_);
  const auto it = notes_.find({organizationId, orderId});
  return it != notes_.end() ? it->second : json::array();
}

}  // namespace fakes
