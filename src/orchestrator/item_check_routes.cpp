/*
 * HTTP handlers for the item-check actions. Each one decodes the JSON body, replies 400 when
 * decoding fails, hands the station to item_checking and replies "OK" or the error. Reset and skip
 * share stationOf; the manual update binds its own request, which also carries the item and
 * quantity.
 */
#include "orchestrator/item_check_routes.h"

#include <optional>
#include <string>
#include <tuple>

#include "api/api.h"
#include "orchestrator/item_checking.h"

namespace orchestrator {

namespace {

// Field table that api::BindJSON uses to fill the struct from the body.
struct StationRequest {
  std::string locationId;
  static constexpr auto jsonFields() { return std::tuple{api::field("locationId", &StationRequest::locationId)}; }
};

struct ManualCountRequest {
  std::string locationId;
  api::Int64 itemId = 0;
  double quantity = 0;
  static constexpr auto jsonFields() {
    using R = ManualCountRequest;
    return std::tuple{api::field("locationId", &R::locationId), api::field("itemId", &R::itemId),
                      api::field("quantity", &R::quantity)};
  }
};

// The station of the request, or the 400 reply with the decoder's text.
std::optional<std::string> stationOf(net::ResponseWriter& w, net::Request& r) {
  StationRequest request;
  // The 400 reply is written here, so callers only need to return when this gives none.
  if (auto bound = api::BindJSON(r, request); !bound) {
    api::Error(w, 400, bound.error());
    return std::nullopt;
  }
  return request.locationId;
}

}  // namespace

void resetItemCheckingHandler(net::ResponseWriter& w, net::Request& r) {
  const auto locationID = stationOf(w, r);
  if (!locationID) return;
  // Replies "OK" even when the station has no checklist, since ResetItemChecking reports nothing
  // back.
  ResetItemChecking(*locationID);
  api::Success(w, api::Json("OK"));
}

void skipItemCheckingHandler(net::ResponseWriter& w, net::Request& r) {
  const auto locationID = stationOf(w, r);
  if (!locationID) return;
  SkipItemChecking(*locationID);
  api::Success(w, api::Json("OK"));
}

void manualUpdateItemQtyHandler(net::ResponseWriter& w, net::Request& r) {
  ManualCountRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
  // A body of null (or without the station) names nothing to update: the
  // client's mistake, not a failure of the checklist.
  if (request.locationId.empty()) return api::Error(w, 400, "locationId is required");
  // Every refusal (no order, unknown item, negative quantity or more than the item's quantity)
  // comes back as 500 with its text.
  if (auto updated = ManualUpdateItemQty(request.locationId, request.itemId, request.quantity); !updated) {
    return api::Error(w, 500, updated.error());
  }
  api::Success(w, api::Json("OK"));
}

}  // namespace orchestrator
