#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/camera.h"
#include "models/location.h"

namespace db {

// The schema version the migrations bring the database to.
inline constexpr int kSchemaVersion = 11;
// The error of a read that found no row (GetSetting of a missing key).
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
// The error of every operation after Close.
inline constexpr std::string_view kErrClosed = "sql: database is closed";

// Opens "kivandor.db" in the data folder and migrates it, the first time it
// is called; later calls do nothing and return that first attempt's result.
base::Status Init();
// Opens "kivandor.db" in the given folder (created when missing) and runs the
// migrations up to maxVersion, replacing any open connection. Init's body;
// tests use it to build databases of older versions.
base::Status InitAt(const std::filesystem::path& dataFolder, int maxVersion = kSchemaVersion);
// Closes the connection; later operations fail with kErrClosed.
void Close();

// Cameras, newest creation time first.
base::Result<std::vector<models::Camera>> GetAllCameras();
// Inserts the camera, or replaces every column but id and created_at.
base::Status SaveCamera(const models::Camera& camera);
// In one transaction: rewrites the camera fields (camera ids, primary and QR
// camera, active flag) of the given stations, deletes the listed stations,
// deletes the camera.
base::Status DeleteCameraAndDetachLocations(std::string_view cameraId,
                                            const std::vector<models::Location>& locationsToUpdate,
                                            const std::vector<std::string>& locationIdsToDelete);
// The next free "cam_<n>" from the camera-id sequence; numbers already used
// by a camera are skipped and stay consumed.
base::Result<std::string> NextCameraID();

// Stations by sort order, then newest creation time first.
base::Result<std::vector<models::Location>> GetAllLocations();
// Inserts the station, or replaces every column but id and created_at.
base::Status SaveLocation(const models::Location& location);
// Gives each listed station its position in the list as sort order, all or
// nothing; an id without a station fails with `location "<id>" not found`.
base::Status ReorderLocations(const std::vector<std::string>& locationIds);
// Deletes one station; a missing one is no error.
base::Status DeleteLocation(std::string_view locationId);
// Deletes the listed stations in one transaction.
base::Status DeleteLocations(const std::vector<std::string>& locationIds);

}  // namespace db
