// The station list, the order of the stations and the deletion of one.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/strings.h"
#include "camera/route_table.h"
#include "camera/routes.h"
#include "camera/station_previews.h"
#include "capture/mode_status.h"
#include "db/db.h"
#include "store/store.h"

namespace camera {

namespace {

// The request body; on success the same object, with the ids as sent, is the reply.
struct OrderRequest {
  api::NullableList<std::string> orderedLocationIds;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("orderedLocationIds", &OrderRequest::orderedLocationIds)};
  }
};

struct DeleteReply {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &DeleteReply::id)}; }
};

// The running modes of the station's cameras (its QR camera included), by
// camera; cameras that run none are left out.
void populateLocationRuntimeModes(models::Location& station) {
  // Each camera is asked once: empty ids are skipped, repeats dropped, and the QR camera is added
  // only when it is not already one of the station's cameras (cameraIds {"a", "a", ""} with QR
  // camera "a" give just {"a"}).
  std::vector<std::string> ids;
  for (const std::string& id : station.cameraIds) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (!station.qrcodeCameraId.empty() && std::find(ids.begin(), ids.end(), station.qrcodeCameraId) == ids.end()) {
    ids.push_back(station.qrcodeCameraId);
  }
  for (const std::string& id : ids) {
    auto modes = capture::GetRecorderModes(id);
    if (!modes || modes->empty()) continue;
    api::NullableList<std::string> names;
    for (const models::ModeStatus& mode : *modes) names.push_back(mode.name);
    station.runtimeActiveModes[id] = std::move(names);
  }
}

// Why an order list is refused, or none: every station once.
std::optional<std::string> orderRefusal(const store::Config& config, const std::vector<std::string>& ordered) {
  // A list of the stations' size with every id found and none repeated names each station exactly
  // once.
  if (ordered.size() != config.Locations.size()) return "orderedLocationIds must contain every location";
  std::set<std::string> seen;
  for (const std::string& id : ordered) {
    if (store::FindStation(config, id) == nullptr) return fmt::format("location {} not found", base::Quote(id));
    if (!seen.insert(id).second) return fmt::format("location {} is duplicated", base::Quote(id));
  }
  return std::nullopt;
}

}  // namespace

void listLocationsHandler(net::ResponseWriter& w, net::Request&) {
  std::vector<models::Location> stations;
  PreviewFactsByID cameras;
  // Only copies are taken under the read lock; previews and running modes are filled in on the
  // copies after it is released.
  store::Read([&](const store::Config& config) {
    stations = config.Locations;
    cameras = previewFactsFor(config, stations);
  });
  for (models::Location& station : stations) {
    populateLocationPreviews(station, cameras);
    populateLocationRuntimeModes(station);
  }
  api::Success(w, stations);
}

void reorderLocationsHandler(net::ResponseWriter& w, net::Request& r) {
  OrderRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());

  // Held until the reply is written.
  store::Update([&](store::Config& config) {
    // The list is checked before the database write, and memory changes only after that write
    // succeeds, so a refused or failed request leaves the stored order as it was.
    if (auto refusal = orderRefusal(config, request.orderedLocationIds)) return api::Error(w, 400, *refusal);
    if (auto stored = db::ReorderLocations(request.orderedLocationIds); !stored) {
      return api::Error(w, 500, stored.error());
    }
    std::vector<models::Location> ordered;
    for (const std::string& id : request.orderedLocationIds) {
      // The id was found by orderRefusal under this same lock, so the lookup cannot miss; each
      // station's sortOrder becomes its position in the list, starting at 0.
      ordered.push_back(*store::FindStation(config, id));
      ordered.back().sortOrder = static_cast<int64_t>(ordered.size()) - 1;
    }
    config.Locations = std::move(ordered);
    api::Success(w, request);
  });
}

void deleteLocationHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.query("id");
  if (id.empty()) return api::Error(w, 400, "missing id");

  // Held until the reply is written.
  store::Update([&](store::Config& config) {
    // Only a known, active station is refused; an unknown id still reaches the database delete,
    // and erase_if then removes nothing from memory.
    if (const models::Location* station = store::FindStation(config, id); station != nullptr && station->isActive) {
      return ResponseJSONError(w, r, "LOCATION_ACTIVE_DELETE_DENIED");
    }
    // The database row goes first; if that fails, the station stays in the configuration.
    if (auto deleted = db::DeleteLocation(id); !deleted) return api::Error(w, 500, deleted.error());
    std::erase_if(config.Locations, [&](const models::Location& station) { return station.id == id; });
    api::Success(w, DeleteReply{id});
  });
}

}  // namespace camera
