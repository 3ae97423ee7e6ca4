/*
 * Maps camera rows to and from models::Camera over the module's shared connection. Each public
 * function runs inside WithConnection, so it holds the connection lock throughout and any SQLite
 * exception comes back as an error. Reads select rows in rowid order, convert each one with
 * readCamera, then sort in memory. Writes are either a single upsert or several statements in an
 * immediate transaction, used when deleting a camera and when allocating its id. The column list
 * appears in the SELECT, the INSERT, the SET and the binds, and a new column must be added to all
 * four.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "api/json.h"
#include "app/log.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/db.h"
#include "db/time_text.h"

namespace db {
namespace {

using internal::BeginImmediate;
using internal::BoolValue;
using internal::WithConnection;

// Columns are fetched by name, so every name read here must appear in queryCameras's SELECT list;
// an unknown name throws, and WithConnection turns that into an error. A bad time text fails the
// row and with it the whole read, while a bad JSON text is logged and leaves the field at its
// default.
base::Result<models::Camera> readCamera(SQLite::Statement& row) {
  models::Camera camera;
  camera.id = row.getColumn("id").getString();
  camera.name = row.getColumn("name").getString();
  camera.type = row.getColumn("type").getString();
  camera.mainstream = row.getColumn("mainstream").getString();
  camera.substream = row.getColumn("substream").getString();
  // Any non-zero integer reads as true; BoolValue writes 1 or 0.
  camera.audio = row.getColumn("audio").getInt() != 0;
  internal::DecodeJSONColumn(row.getColumn("rois"), camera.id, camera.rois);
  auto createdAt = internal::ReadTime(row.getColumn("created_at"));
  if (!createdAt) return std::unexpected(createdAt.error());
  camera.createdAt = *createdAt;
  auto updatedAt = internal::ReadTime(row.getColumn("updated_at"));
  if (!updatedAt) return std::unexpected(updatedAt.error());
  camera.updatedAt = *updatedAt;
  // A NULL numeric column reads as 0 through SQLite's conversion.
  camera.gopSeconds = row.getColumn("gop_seconds").getDouble();
  camera.qrWidth = row.getColumn("qr_width").getInt64();
  camera.scanMode = row.getColumn("scan_mode").getString();
  internal::DecodeJSONColumn(row.getColumn("capabilities"), camera.id, camera.capabilities);
  camera.capabilities.markSet();  // never missing once stored
  internal::DecodeJSONColumn(row.getColumn("selected_capability"), camera.id, camera.selectedCapability);
  camera.targetFps = row.getColumn("target_fps").getInt64();
  camera.mac = row.getColumn("mac").getString();
  camera.serialNumber = row.getColumn("serial_number").getString();
  camera.customInputArgs = row.getColumn("custom_input_args").getString();
  camera.customOutputArgs = row.getColumn("custom_output_args").getString();
  return camera;
}

base::Result<std::vector<models::Camera>> queryCameras(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT id, name, type, mainstream, substream, audio, rois, created_at, updated_at, "
                          "gop_seconds, qr_width, scan_mode, capabilities, selected_capability, target_fps, mac, "
                          "serial_number, custom_input_args, custom_output_args FROM cameras ORDER BY rowid");
  std::vector<models::Camera> cameras;
  // Stops at the first row that fails to convert and drops the rows already read.
  while (query.executeStep()) {
    auto camera = readCamera(query);
    if (!camera) return std::unexpected(camera.error());
    cameras.push_back(std::move(*camera));
  }
  // Ordered here rather than in SQL: created_at holds texts of several forms
  // whose text order is not their time order.
  std::stable_sort(cameras.begin(), cameras.end(),
                   [](const models::Camera& a, const models::Camera& b) { return a.createdAt > b.createdAt; });
  return cameras;
}

}  // namespace

base::Result<std::vector<models::Camera>> GetAllCameras() {
  // The failure is logged here and still returned to the caller.
  auto cameras = WithConnection(queryCameras);
  if (!cameras) app::Log().Error().Err(cameras.error()).Msg("[db] GetAllCameras failed");
  return cameras;
}

base::Status SaveCamera(const models::Camera& camera) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    SQLite::Statement upsert(db,
                             "INSERT INTO cameras (id, name, type, mainstream, substream, audio, rois, created_at, "
                             "updated_at, gop_seconds, qr_width, scan_mode, capabilities, selected_capability, "
                             "target_fps, mac, serial_number, custom_input_args, custom_output_args) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, type = excluded.type, "
                             "mainstream = excluded.mainstream, substream = excluded.substream, "
                             "audio = excluded.audio, rois = excluded.rois, updated_at = excluded.updated_at, "
                             "gop_seconds = excluded.gop_seconds, qr_width = excluded.qr_width, "
                             "scan_mode = excluded.scan_mode, capabilities = excluded.capabilities, "
                             "selected_capability = excluded.selected_capability, target_fps = excluded.target_fps, "
                             "mac = excluded.mac, serial_number = excluded.serial_number, "
                             "custom_input_args = excluded.custom_input_args, "
                             "custom_output_args = excluded.custom_output_args");
    // Bind indexes follow the column list one for one, so reordering either one shifts values into
    // the wrong columns.
    upsert.bind(1, camera.id);
    upsert.bind(2, camera.name);
    upsert.bind(3, camera.type);
    upsert.bind(4, camera.mainstream);
    upsert.bind(5, camera.substream);
    upsert.bind(6, BoolValue(camera.audio));
    upsert.bind(7, api::EncodeJSON(camera.rois));
    upsert.bind(8, FormatTimeText(camera.createdAt));
    upsert.bind(9, FormatTimeText(camera.updatedAt));
    upsert.bind(10, camera.gopSeconds);
    upsert.bind(11, camera.qrWidth);
    upsert.bind(12, camera.scanMode);
    upsert.bind(13, api::EncodeJSON(camera.capabilities));
    upsert.bind(14, api::EncodeJSON(camera.selectedCapability));
    upsert.bind(15, camera.targetFps);
    upsert.bind(16, camera.mac);
    upsert.bind(17, camera.serialNumber);
    upsert.bind(18, camera.customInputArgs);
    upsert.bind(19, camera.customOutputArgs);
    upsert.exec();
    // A failing statement throws rather than returning, so Ok is reached only after the upsert has
    // run.
    return base::Ok();
  });
}

base::Status DeleteCameraAndDetachLocations(std::string_view cameraId,
                                            const std::vector<models::Location>& locationsToUpdate,
                                            const std::vector<std::string>& locationIdsToDelete) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    // Any throw before commit leaves tx to roll back, so the detaches, the station deletions and
    // the camera deletion are applied together or not at all.
    auto tx = BeginImmediate(db);
    SQLite::Statement detach(db,
                             "UPDATE locations SET camera_ids = ?, primary_camera_id = ?, qrcode_camera_id = ?, "
                             "is_active = ? WHERE id = ?");
    for (const models::Location& location : locationsToUpdate) {
      // Each station is written with the values the caller computed; nothing here removes the
      // camera id from them.
      detach.bind(1, api::EncodeJSON(location.cameraIds));
      detach.bind(2, location.primaryCameraId);
      detach.bind(3, location.qrcodeCameraId);
      detach.bind(4, BoolValue(location.isActive));
      detach.bind(5, location.id);
      detach.exec();
      // reset lets the prepared statement run again with the next station's bindings.
      detach.reset();
    }
    SQLite::Statement deleteLocation(db, "DELETE FROM locations WHERE id = ?");
    for (const std::string& id : locationIdsToDelete) {
      deleteLocation.bind(1, id);
      deleteLocation.exec();
      deleteLocation.reset();
    }
    SQLite::Statement deleteCamera(db, "DELETE FROM cameras WHERE id = ?");
    deleteCamera.bind(1, std::string(cameraId));
    // A camera id with no row deletes nothing and is not an error.
    deleteCamera.exec();
    tx.commit();
    return base::Ok();
  });
}

base::Result<std::string> NextCameraID() {
  return WithConnection([](SQLite::Database& db) -> base::Result<std::string> {
    // The write lock is taken at BEGIN, so no other connection can advance the sequence between
    // the UPDATE and the commit.
    auto tx = BeginImmediate(db);
    SQLite::Statement advance(
        db, "UPDATE camera_id_sequence SET last_value = last_value + 1 WHERE singleton = 1 RETURNING last_value");
    SQLite::Statement taken(db, "SELECT 1 FROM cameras WHERE id = ?");
    while (true) {
      // No singleton row means no number; returning before commit rolls the transaction back.
      if (!advance.executeStep()) return base::Fail(std::string(kErrNoRows));
      // The value is read before reset, which discards the row. For example, last_value 4 gives
      // cam_5; if a camera already has cam_5, the loop advances to 6 and returns cam_6, leaving 5
      // consumed.
      std::string id = "cam_" + std::to_string(advance.getColumn(0).getInt64());
      advance.reset();
      taken.bind(1, id);
      // A row coming back means the id is taken; the statement is reset before the next bind.
      bool exists = taken.executeStep();
      taken.reset();
      if (!exists) {
        tx.commit();
        return id;
      }
    }
  });
}

}  // namespace db
