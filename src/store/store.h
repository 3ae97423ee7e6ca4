#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "api/fields.h"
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

// The settings' organisation id (0 for none); takes the lock itself.
int64_t GetOrganizationID();
// Sets the organisation id (0 clears it) and stores it; takes the lock
// itself. A failed write is not reported; the value in memory stays.
void UpdateOrganizationID(int64_t organizationId);

// The organisation id carried by account data: "organizationId", else
// "orgid"; a number without its fraction, or the leading decimal integer of a
// text; 0 when there is none.
int64_t organizationIDFromAccount(const api::Json& account);

// Wraps the session's login and logout hooks so that the stored organisation
// follows the account, and provides the organisation to the order service
// client. Run by Init, after the start routine installed its own hooks.
void installStoreHooks();

// Gives the encoder selection its way to the hardware settings in the store
// (read and changed under the store lock, never while it probes). Run by
// Init.
void installHardwareSettingsAccess();

// Loads the store from the database with its start-up repairs and defaults.
// Run by Init.
void loadConfig();

}  // namespace store
