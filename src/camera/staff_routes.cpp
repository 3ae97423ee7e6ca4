// Packing staff, sales platforms, marketplaces, the order source and order
// comments, passed through to the Kivandor cloud (see staff_routes.h).

#include "camera/staff_routes.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "camera/json_body.h"
#include "cloud/client.h"

namespace camera {

namespace {

using std::chrono::milliseconds;

// Written only by SetCloudRouteTimeouts and read by timeouts() at the start of each request, so a
// change applies to requests that begin after it; a client already built keeps the time-out it was
// made with.
base::Guarded<CloudRouteTimeouts> routeTimeouts;

// --- request bodies

struct StaffIdBody {
  // The id exactly as posted; the delete route also echoes this whole struct back as its reply
  // data.
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &StaffIdBody::id)}; }
};

// Shared by the sales-platform and marketplace save routes; the slug and every credential pair go
// to the cloud unchanged.
struct SaveConnectionRequest {
  std::string slug;
  std::map<std::string, std::string> credentials;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("slug", &SaveConnectionRequest::slug),
                      api::field("credentials", &SaveConnectionRequest::credentials)};
  }
};

// --- reply data (lists are never null)

template <class Item>
struct ItemsData {
  // Wraps a list as {"items": [...]} for the marketplace list routes; the staff list route answers
  // with the bare list instead.
  std::vector<Item> items;
  static constexpr auto jsonFields() { return std::tuple{api::field("items", &ItemsData::items)}; }
};

// Reply of the sales-platform list; currentConnection stays absent when the cloud sent none, and
// orderSourceMode is passed through unchecked.
struct SalesPlatformsData {
  std::vector<cloud::KivandorSalesPlatform> items;
  std::optional<cloud::KivandorSalesPlatformConnection> currentConnection;
  std::string orderSourceMode;
  static constexpr auto jsonFields() {
    using R = SalesPlatformsData;
    return std::tuple{api::field("items", &R::items), api::field("currentConnection", &R::currentConnection),
                      api::field("orderSourceMode", &R::orderSourceMode)};
  }
};

// Built here rather than from the cloud's reply: the posted connection id and the literal status
// "disconnected".
struct DisconnectedData {
  std::string connectionId;
  std::string status;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("connectionId", &DisconnectedData::connectionId),
                      api::field("status", &DisconnectedData::status)};
  }
};

// Copies the cloud's NullableList into a plain vector, which is what keeps reply lists from being
// null.
template <class Item>
std::vector<Item> listOf(const api::NullableList<Item>& items) {
  return std::vector<Item>(items.begin(), items.end());
}

template <class Item>
ItemsData<Item> itemsData(const api::NullableList<Item>& items) {
  return ItemsData<Item>{listOf(items)};
}

// The route's data made from the operation's reply, or the operation's
// error.
template <class Reply, class Make>
auto dataOf(base::Result<Reply> reply, Make make) -> base::Result<decltype(make(*reply))> {
  if (!reply) return std::unexpected(reply.error());
  return make(*reply);
}
// The overload for operations that return only a status, such as the marketplace disconnection,
// whose data is made from the request alone.
template <class Make>
auto dataOf(base::Status done, Make make) -> base::Result<decltype(make())> {
  if (!done) return std::unexpected(done.error());
  return make();
}

// A copy, so one request sees one consistent set even if the timeouts are changed meanwhile.
CloudRouteTimeouts timeouts() { return routeTimeouts.Get(); }

// The time-out of the route's own client bounds each call.
base::Context callContext() { return base::Context::Background(); }

// Logs only the route path and the error, never the request body.
void logCloudFailure(const net::Request& r, const base::Error& error) {
  app::Log().Warn().Err(error).Str("route", r.path).Msg("[api] Kivandor Cloud call failed");
}

// --- staff routes: every failure is 400 "ERROR"

template <class Call>
void callStaffRoute(net::ResponseWriter& w, net::Request& r, Call call) {
  // A new client per request with the staff time-out, 30 s by default; failing to make one is
  // answered with 400 but not logged, since no cloud call was made.
  auto client = cloud::NewDeviceClient(timeouts().staff);
  if (!client) return api::Error(w, 400, client.error());
  auto data = call(*client);
  if (!data) {
    logCloudFailure(r, data.error());
    return api::Error(w, 400, data.error());
  }
  api::Success(w, *data);
}

// --- platform routes

// What a platform route answers when the cloud refuses with HTTP 400: its
// own code, with the cloud's message or the whole error text. Routes without
// a code answer such a refusal as any other failure.
struct CloudRefusal {
  // Empty means the route has no code of its own.
  std::string_view code;
  // When true, the reply message is the full error text instead of the cloud's own message.
  bool wholeErrorText = false;
};
// With an empty code the check in answerCloudFailure never matches, so every cloud failure of such
// a route becomes 502.
constexpr CloudRefusal kNoRefusalCode{};

// For example, when the marketplace save is refused by the cloud with 400 "bad key", the answer is
// 400 INVALID_MARKETPLACE_CREDENTIALS with "bad key". A 500 from the cloud, or a failure that
// carries no APIError, such as a network error, is answered with 502.
void answerCloudFailure(net::ResponseWriter& w, const base::Error& error, const CloudRefusal& refusal) {
  const cloud::APIError* refused = error.As<cloud::APIError>();
  if (refused != nullptr && refused->StatusCode == 400 && !refusal.code.empty()) {
    return api::ErrorWithData(w, 400, refusal.code, nullptr,
                              refusal.wholeErrorText ? error.message() : refused->Message);
  }
  api::Error(w, 502, error);
}

// Reads the body leniently; answers 400 "INVALID_REQUEST" when it cannot.
template <class T>
bool readPlatformBody(net::ResponseWriter& w, net::Request& r, T& target) {
  // The false argument selects the lenient decoding, where the staff routes pass true.
  if (auto read = readJSONBody(r, target, false); !read) {
    api::ErrorWithData(w, 400, "INVALID_REQUEST", nullptr, read.error().message());
    return false;
  }
  return true;
}

template <class Call>
void callPlatformRoute(net::ResponseWriter& w, net::Request& r, milliseconds timeout, const CloudRefusal& refusal,
                       Call call) {
  auto client = cloud::NewDeviceClient(timeout);
  // A missing client here is reported as 401, where the staff routes answer 400 for the same
  // failure.
  if (!client) return api::ErrorWithData(w, 401, "UNAUTHORIZED", nullptr, client.error().message());
  auto data = call(*client);
  if (!data) {
    logCloudFailure(r, data.error());
    return answerCloudFailure(w, data.error(), refusal);
  }
  api::Success(w, *data);
}

}  // namespace

// Affects only requests that start after this call.
void SetCloudRouteTimeouts(CloudRouteTimeouts timeouts) { routeTimeouts.Set(timeouts); }

// The reply data is the bare list of staff, not wrapped in items.
void listPackingStaffHandler(net::ResponseWriter& w, net::Request& r) {
  callStaffRoute(w, r, [](const cloud::Client& client) {
    return dataOf(client.ListPackingStaff(callContext()), [](const auto& reply) { return listOf(reply.data.items); });
  });
}

void createPackingStaffHandler(net::ResponseWriter& w, net::Request& r) {
  cloud::CreatePackingStaffRequest body;
  if (auto read = readJSONBody(r, body, true); !read) return api::Error(w, 400, read.error());
  // A name of only spaces counts as missing; the trimmed name, not the posted one, is what the
  // cloud receives.
  const std::string name(base::TrimSpace(body.name));
  if (name.empty()) return api::Error(w, 400, "name is required");
  callStaffRoute(w, r, [&](const cloud::Client& client) {
    return dataOf(client.CreatePackingStaff(callContext(), name), [](const auto& reply) { return reply.data; });
  });
}

void deletePackingStaffHandler(net::ResponseWriter& w, net::Request& r) {
  StaffIdBody body;
  // Strict decoding, as on every staff route; a decode error is answered with 400 and its own
  // text.
  if (auto read = readJSONBody(r, body, true); !read) return api::Error(w, 400, read.error());
  if (base::TrimSpace(body.id).empty()) return api::Error(w, 400, "id is required");
  // The id goes to the cloud as it was sent, spaces and all.
  callStaffRoute(w, r, [&](const cloud::Client& client) {
    // On success the reply echoes the posted body, id unchanged.
    return dataOf(client.DeletePackingStaff(callContext(), body.id), [&] { return body; });
  });
}

void listSalesPlatformsHandler(net::ResponseWriter& w, net::Request& r) {
  // No refusal code, so a cloud 400 here is answered with 502 like any other failure.
  callPlatformRoute(w, r, timeouts().platforms, kNoRefusalCode, [](const cloud::Client& client) {
    return dataOf(client.ListSalesPlatforms(callContext()), [](const auto& reply) {
      return SalesPlatformsData{listOf(reply.data.items), reply.data.currentConnection, reply.data.orderSourceMode};
    });
  });
}

void saveSalesPlatformConnectionHandler(net::ResponseWriter& w, net::Request& r) {
  SaveConnectionRequest body;
  if (!readPlatformBody(w, r, body)) return;
  // Uses its own time-out, 15 s by default; a cloud 400 means the credentials were rejected.
  callPlatformRoute(w, r, timeouts().salesConnection, {"INVALID_SALES_PLATFORM_CREDENTIALS"},
                    [&](const cloud::Client& client) {
                      return dataOf(client.SaveSalesPlatformConnection(callContext(), body.slug, body.credentials),
                                    [](const auto& reply) { return reply.data; });
                    });
}

void saveOrderSourceModeHandler(net::ResponseWriter& w, net::Request& r) {
  cloud::UpdateOrderSourceModeRequest body;
  if (!readPlatformBody(w, r, body)) return;
  callPlatformRoute(w, r, timeouts().platforms, kNoRefusalCode, [&](const cloud::Client& client) {
    // The mode is forwarded unchecked; a cloud refusal becomes 502.
    return dataOf(client.SaveOrderSourceMode(callContext(), body.mode), [](const auto& reply) { return reply.data; });
  });
}

void disconnectSalesPlatformConnectionHandler(net::ResponseWriter& w, net::Request& r) {
  // The body is not read: the cloud needs nothing from it.
  callPlatformRoute(w, r, timeouts().platforms, kNoRefusalCode, [](const cloud::Client& client) {
    return dataOf(client.DisconnectSalesPlatformConnection(callContext()),
                  [](const auto& reply) { return reply.data; });
  });
}

// Both marketplace lists use the platforms time-out, 10 s by default, and wrap their list in
// items.
void listMarketplacePlatformsHandler(net::ResponseWriter& w, net::Request& r) {
  callPlatformRoute(w, r, timeouts().platforms, kNoRefusalCode, [](const cloud::Client& client) {
    return dataOf(client.ListMarketplacePlatforms(callContext()),
                  [](const auto& reply) { return itemsData(reply.data.items); });
  });
}

void listMarketplaceConnectionsHandler(net::ResponseWriter& w, net::Request& r) {
  callPlatformRoute(w, r, timeouts().platforms, kNoRefusalCode, [](const cloud::Client& client) {
    return dataOf(client.ListMarketplaceConnections(callContext()),
                  [](const auto& reply) { return itemsData(reply.data.items); });
  });
}

void saveMarketplaceConnectionHandler(net::ResponseWriter& w, net::Request& r) {
  SaveConnectionRequest body;
  if (!readPlatformBody(w, r, body)) return;
  // The longest of the default platform time-outs, 20 s.
  callPlatformRoute(w, r, timeouts().marketplaceConnection, {"INVALID_MARKETPLACE_CREDENTIALS"},
                    [&](const cloud::Client& client) {
                      return dataOf(client.SaveMarketplaceConnection(callContext(), body.slug, body.credentials),
                                    [](const auto& reply) { return reply.data; });
                    });
}

void disconnectMarketplaceConnectionHandler(net::ResponseWriter& w, net::Request& r) {
  cloud::DisconnectMarketplaceConnectionRequest body;
  if (!readPlatformBody(w, r, body)) return;
  // A cloud 400 is read as an unknown or invalid connection id; the cloud's reply carries no data.
  callPlatformRoute(w, r, timeouts().platforms, {"INVALID_MARKETPLACE_CONNECTION"}, [&](const cloud::Client& client) {
    return dataOf(client.DisconnectMarketplaceConnection(callContext(), body.connectionId),
                  [&] { return DisconnectedData{body.connectionId, "disconnected"}; });
  });
}

void updateOrderCommentsHandler(net::ResponseWriter& w, net::Request& r) {
  cloud::UpdateOrderCommentsRequest body;
  if (!readPlatformBody(w, r, body)) return;
  // The whole body goes to the cloud. A cloud 400 is answered with INVALID_REQUEST, the same code
  // as an unreadable body, but with the full error text.
  callPlatformRoute(w, r, timeouts().comments, {"INVALID_REQUEST", true}, [&](const cloud::Client& client) {
    return dataOf(client.UpdateOrderComments(callContext(), body), [](const auto& reply) { return reply.data; });
  });
}

}  // namespace camera
