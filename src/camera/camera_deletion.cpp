// The deletion of a camera, with the stations that use it.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/api.h"
#include "camera/route_seams.h"
#include "camera/route_table.h"
#include "camera/routes.h"
#include "capture/stream_registration.h"
#include "db/db.h"
#include "store/store.h"

namespace camera {

namespace {

constexpr const char* kDeletionReason = "Camera deleted (force)";
// A station may be activated again while the camera's stations are being
// deactivated; after this many rounds the deletion goes ahead regardless.
constexpr int kDeactivationRounds = 3;

struct DeleteReply {
  std::string id;
  std::vector<std::string> deletedLocationIds;  // [] when none
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &DeleteReply::id),
                      api::field("deletedLocationIds", &DeleteReply::deletedLocationIds)};
  }
};

bool usesCamera(const models::Location& station, const std::string& cameraID) {
  return station.primaryCameraId == cameraID || station.qrcodeCameraId == cameraID ||
         std::find(station.cameraIds.begin(), station.cameraIds.end(), cameraID) != station.cameraIds.end();
}

std::vector<std::string> activeStationsUsing(const std::vector<models::Location>& stations,
                                             const std::string& cameraID) {
  std::vector<std::string> ids;
  for (const auto& station : stations) {
    if (station.isActive && usesCamera(station, cameraID)) ids.push_back(station.id);
  }
  return ids;
}

const models::Location* firstStationUsing(const std::vector<models::Location>& stations, const std::string& cameraID) {
  auto it = std::find_if(stations.begin(), stations.end(),
                         [&](const models::Location& station) { return usesCamera(station, cameraID); });
  return it == stations.end() ? nullptr : &*it;
}

// The stations after the camera is taken out of every one that uses it: a
// station left without cameras is deleted, the others are rewritten.
struct DetachPlan {
  std::vector<models::Location> stations;   // the new station list
  std::vector<models::Location> rewritten;  // stations that keep other cameras
  std::vector<std::string> deletedIds;
};

DetachPlan planDetach(const std::vector<models::Location>& stations, const std::string& cameraID) {
  DetachPlan plan;
  for (const auto& station : stations) {
    if (!usesCamera(station, cameraID)) {
      plan.stations.push_back(station);
      continue;
    }
    models::Location changed = station;
    if (changed.qrcodeCameraId == cameraID) changed.qrcodeCameraId.clear();
    if (changed.primaryCameraId == cameraID) changed.primaryCameraId.clear();
    std::erase(changed.cameraIds, cameraID);
    if (changed.cameraIds.empty()) {
      plan.deletedIds.push_back(changed.id);
    } else {
      plan.rewritten.push_back(changed);
      plan.stations.push_back(std::move(changed));
    }
  }
  return plan;
}

}  // namespace

void deleteCameraHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string cameraID = r.query("id");
  if (cameraID.empty()) return api::Error(w, 400, "missing id");
  const bool force = r.query("force") == "true";

  enum class Step { Deleted, InUse, Deactivate };
  for (int round = 0;; ++round) {
    std::string userName;
    std::vector<std::string> toDeactivate;
    std::function<void(const std::string&, const std::string&)> deactivate;
    const Step step = store::Update([&](store::Config& config) {
      if (!force) {
        if (const models::Location* user = firstStationUsing(config.Locations, cameraID)) {
          userName = user->name;
          return Step::InUse;
        }
      }

      // Active stations are taken out of service first, with the store
      // unlocked (the deactivation takes it). The stations are read again
      // afterwards, so a station that took the camera meanwhile is not left
      // with a dangling camera.
      toDeactivate = activeStationsUsing(config.Locations, cameraID);
      deactivate = currentRouteSeams().deactivateStation;
      if (!toDeactivate.empty() && round < kDeactivationRounds && deactivate) return Step::Deactivate;

      // Held until the reply is written.
      DetachPlan plan = planDetach(config.Locations, cameraID);
      if (auto deleted = db::DeleteCameraAndDetachLocations(cameraID, plan.rewritten, plan.deletedIds); !deleted) {
        api::Error(w, 500, deleted.error());
        return Step::Deleted;
      }
      config.Locations = std::move(plan.stations);
      std::erase_if(config.Cameras, [&](const models::Camera& camera) { return camera.id == cameraID; });
      capture::QueueStreamSync(cameraID, false);
      api::Success(w, DeleteReply{cameraID, std::move(plan.deletedIds)});
      return Step::Deleted;
    });
    if (step == Step::InUse) return ResponseJSONError(w, r, "CAMERA_IN_USE_BY_LOCATION", {{"location", userName}});
    if (step == Step::Deleted) return;
    for (const std::string& stationID : toDeactivate) deactivate(stationID, kDeletionReason);
  }
}

}  // namespace camera
