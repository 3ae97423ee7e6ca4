#pragma once

// Puts cameras and stations straight into the configuration store and saves
// it, each replacing the one of the same id: a test's starting state without
// going through the routes. Header-only, for test programs that link camera.

#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "models/camera.h"
#include "models/location.h"
#include "store/store.h"

namespace testsupport {

inline void PutInStore(const std::vector<models::Camera>& cameras, const std::vector<models::Location>& stations) {
  std::unique_lock lock(store::ConfigMutex());
  store::Config& config = store::GetConfig();
  for (const auto& camera : cameras) {
    std::erase_if(config.Cameras, [&](const models::Camera& c) { return c.id == camera.id; });
    config.Cameras.push_back(camera);
  }
  for (const auto& station : stations) {
    std::erase_if(config.Locations, [&](const models::Location& s) { return s.id == station.id; });
    config.Locations.push_back(station);
  }
  ASSERT_TRUE(store::saveToDB(config));
}

}  // namespace testsupport
