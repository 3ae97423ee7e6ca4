#pragma once

// Cameras and stations for a test's starting state, and their way straight
// into the configuration store without going through the routes.
// Header-only, for test programs that link store.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/camera.h"
#include "models/location.h"
#include "store/store.h"

namespace testsupport {

// A camera named "Camera <id>", created now.
inline models::Camera MakeCamera(const std::string& id, const std::string& mainstream,
                                 const std::string& type = "rtsp") {
  models::Camera camera;
  camera.id = id;
  camera.name = "Camera " + id;
  camera.type = type;
  camera.mainstream = mainstream;
  camera.createdAt = base::Now();
  camera.updatedAt = camera.createdAt;
  return camera;
}

// A station named "Station <id>" with these cameras, created now.
inline models::Location MakeStation(const std::string& id, std::vector<std::string> cameraIds, bool active = false) {
  models::Location station;
  station.id = id;
  station.name = "Station " + id;
  station.cameraIds = std::move(cameraIds);
  station.isActive = active;
  station.createdAt = base::Now();
  return station;
}

// Puts the cameras and stations into the store and saves it, each replacing
// the one of the same id.
inline void PutInStore(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations) {
  ASSERT_TRUE(store::UpdateAndSave([&](store::Config& config) {
    for (const auto& camera : cameras) {
      std::erase_if(config.Cameras, [&](const models::Camera& c) { return c.id == camera.id; });
      config.Cameras.push_back(camera);
    }
    for (const auto& station : stations) {
      std::erase_if(config.Locations, [&](const models::Location& s) { return s.id == station.id; });
      config.Locations.push_back(station);
    }
  }));
}

}  // namespace testsupport
