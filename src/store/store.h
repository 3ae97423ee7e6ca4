#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/location.h"

namespace store {

// Everything configured on this computer: cameras, stations and settings.
// One instance for the life of the process, changed in place.
struct Config {
  std::vector<models::Camera> Cameras;      // database order: newest first
  std::vector<models::Location> Locations;  // by sort order, then newest first
  models::AppSettings Settings;
};

// The store lock. Readers of any part of Config hold it shared for the whole
// read; writers hold it exclusively, change, call saveToDB, release. It is not
// re-entrant: code holding it never calls anything that takes it again, and
// nothing slow (processes, HTTP, sounds, broadcasts) runs under it.
std::shared_mutex& ConfigMutex();

// The one Config. The caller takes ConfigMutex for what it reads or changes.
Config& GetConfig();

// Writes the whole record (settings, every camera, every station; no row is
// deleted) and returns the first failed write. Called with the lock held
// exclusively.
base::Status saveToDB(const Config& config);

// A copy of the camera with exactly this id; takes the lock itself.
std::optional<models::Camera> GetCameraByID(std::string_view id);

// The camera or station with exactly this id in the record, or null. The
// caller holds the store lock (shared for the const forms) for as long as it
// uses the pointer.
models::Camera* FindCamera(Config& config, std::string_view id);
const models::Camera* FindCamera(const Config& config, std::string_view id);
models::Location* FindStation(Config& config, std::string_view id);
const models::Location* FindStation(const Config& config, std::string_view id);

// The settings' organisation id (0 for none); takes the lock itself.
int64_t GetOrganizationID();
// Sets the organisation id (0 clears it) and stores it; takes the lock
// itself. A failed write is not reported; the value in memory stays.
void UpdateOrganizationID(int64_t organizationId);

// Loads the store from the database with its start-up repairs and defaults
// (the webcam engine chosen, every station inactive). Run by camera's Init.
void loadConfig();

}  // namespace store
