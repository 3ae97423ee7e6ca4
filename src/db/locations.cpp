/*
 * Maps station rows to and from models::Location over the shared connection, in the same way
 * cameras are handled. Every public function runs inside WithConnection and holds the connection
 * lock for its whole run. Reads convert rows with readLocation and order them in memory by sort
 * order, then newest first. Writes are an upsert, a reorder that must change exactly one row per
 * id, and deletions through the deleteLocations helper, either inside a transaction or without
 * one.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "api/json.h"
#include "app/log.h"
#include "base/strings.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/db.h"
#include "db/time_text.h"

namespace db {
namespace {

using internal::BeginImmediate;
using internal::BoolValue;
using internal::WithConnection;

// Column names must match the SELECT in queryLocations. A created_at text in no accepted form
// fails the whole read, while camera_ids that do not decode are logged and left empty.
base::Result<models::Location> readLocation(SQLite::Statement& row) {
  models::Location location;
  location.id = row.getColumn("id").getString();
  location.name = row.getColumn("name").getString();
  // Any non-zero value reads as true, matching BoolValue's 1.
  location.isActive = row.getColumn("is_active").getInt() != 0;
  internal::DecodeJSONColumn(row.getColumn("camera_ids"), location.id, location.cameraIds);
  location.cameraIds.markSet();  // a station without cameras has an empty list
  location.primaryCameraId = row.getColumn("primary_camera_id").getString();
  location.barcodeDeviceId = row.getColumn("barcode_device_id").getString();
  location.startSound = row.getColumn("start_sound").getString();
  location.endSound = row.getColumn("end_sound").getString();
  location.audioDevice = row.getColumn("audio_device").getString();
  location.audioSourceId = row.getColumn("audio_source_id").getString();
  location.employee = row.getColumn("employee").getString();
  location.videoType = row.getColumn("video_type").getString();
  location.qrcodeCameraId = row.getColumn("qrcode_camera_id").getString();
  location.qrcodeRoiId = row.getColumn("qrcode_roi_id").getString();
  location.isHidden = row.getColumn("is_hidden").getInt() != 0;
  location.feAutoStart = row.getColumn("fe_auto_start").getInt() != 0;
  location.fePipX = row.getColumn("fe_pip_x").getDouble();
  location.fePipY = row.getColumn("fe_pip_y").getDouble();
  location.fePipWidth = row.getColumn("fe_pip_width").getDouble();
  // A NULL reads as 0, so such a station sorts as position 0.
  location.sortOrder = row.getColumn("sort_order").getInt64();
  auto createdAt = internal::ReadTime(row.getColumn("created_at"));
  if (!createdAt) return std::unexpected(createdAt.error());
  location.createdAt = *createdAt;
  return location;
}

base::Result<std::vector<models::Location>> queryLocations(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT id, name, is_active, camera_ids, primary_camera_id, barcode_device_id, "
                          "start_sound, end_sound, audio_device, audio_source_id, employee, video_type, "
                          "qrcode_camera_id, qrcode_roi_id, is_hidden, fe_auto_start, fe_pip_x, fe_pip_y, "
                          "fe_pip_width, sort_order, created_at FROM locations ORDER BY rowid");
  std::vector<models::Location> locations;
  while (query.executeStep()) {
    auto location = readLocation(query);
    // The first row that fails ends the read; no partial list is returned.
    if (!location) return std::unexpected(location.error());
    locations.push_back(std::move(*location));
  }
  // Creation times compared as instants, not as stored texts (see cameras).
  std::stable_sort(locations.begin(), locations.end(), [](const models::Location& a, const models::Location& b) {
    // With sort orders 0, 0 and 1, the two 0s come first, newest first, then the 1; equal instants
    // keep rowid order.
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.createdAt > b.createdAt;
  });
  return locations;
}

void deleteLocations(SQLite::Database& db, const std::vector<std::string>& ids) {
  // One prepared statement is reset between ids; a missing id deletes nothing and is not an error.
  // The caller decides whether this runs inside a transaction.
  SQLite::Statement remove(db, "DELETE FROM locations WHERE id = ?");
  for (const std::string& id : ids) {
    remove.bind(1, id);
    remove.exec();
    remove.reset();
  }
}

}  // namespace

base::Result<std::vector<models::Location>> GetAllLocations() {
  // The failure is logged here and still returned.
  auto locations = WithConnection(queryLocations);
  if (!locations) app::Log().Error().Err(locations.error()).Msg("[db] GetAllLocations failed");
  return locations;
}

base::Status SaveLocation(const models::Location& location) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    SQLite::Statement upsert(
        db,
        "INSERT INTO locations (id, name, is_active, camera_ids, primary_camera_id, barcode_device_id, start_sound, "
        "end_sound, audio_device, audio_source_id, employee, video_type, qrcode_camera_id, qrcode_roi_id, is_hidden, "
        "fe_auto_start, fe_pip_x, fe_pip_y, fe_pip_width, sort_order, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, "
        "camera_ids = excluded.camera_ids, primary_camera_id = excluded.primary_camera_id, "
        "barcode_device_id = excluded.barcode_device_id, start_sound = excluded.start_sound, "
        "end_sound = excluded.end_sound, audio_device = excluded.audio_device, "
        "audio_source_id = excluded.audio_source_id, employee = excluded.employee, "
        "video_type = excluded.video_type, qrcode_camera_id = excluded.qrcode_camera_id, "
        "qrcode_roi_id = excluded.qrcode_roi_id, is_hidden = excluded.is_hidden, "
        "fe_auto_start = excluded.fe_auto_start, fe_pip_x = excluded.fe_pip_x, fe_pip_y = excluded.fe_pip_y, "
        "fe_pip_width = excluded.fe_pip_width, sort_order = excluded.sort_order");
    // Bind indexes follow the column list one for one; a new column goes into the INSERT list,
    // VALUES, SET, this bind list and the SELECT alike.
    upsert.bind(1, location.id);
    upsert.bind(2, location.name);
    upsert.bind(3, BoolValue(location.isActive));
    upsert.bind(4, api::EncodeJSON(location.cameraIds));
    upsert.bind(5, location.primaryCameraId);
    upsert.bind(6, location.barcodeDeviceId);
    upsert.bind(7, location.startSound);
    upsert.bind(8, location.endSound);
    upsert.bind(9, location.audioDevice);
    upsert.bind(10, location.audioSourceId);
    upsert.bind(11, location.employee);
    upsert.bind(12, location.videoType);
    upsert.bind(13, location.qrcodeCameraId);
    upsert.bind(14, location.qrcodeRoiId);
    upsert.bind(15, BoolValue(location.isHidden));
    upsert.bind(16, BoolValue(location.feAutoStart));
    upsert.bind(17, location.fePipX);
    upsert.bind(18, location.fePipY);
    upsert.bind(19, location.fePipWidth);
    upsert.bind(20, location.sortOrder);
    upsert.bind(21, FormatTimeText(location.createdAt));
    upsert.exec();
    return base::Ok();
  });
}

base::Status ReorderLocations(const std::vector<std::string>& locationIds) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    // The transaction is immediate, and a failure returned below skips commit, so the updates
    // already made are undone.
    auto tx = BeginImmediate(db);
    SQLite::Statement update(db, "UPDATE locations SET sort_order = ? WHERE id = ?");
    for (size_t i = 0; i < locationIds.size(); ++i) {
      // Each station's position in the list becomes its sort order: ["b","a"] gives b 0 and a 1.
      // Stations not in the list keep their old value.
      update.bind(1, static_cast<int64_t>(i));
      update.bind(2, locationIds[i]);
      int changed = update.exec();
      update.reset();
      // For example, ["a","b","x"] with no station x sets a and b, then fails on x and rolls both
      // back. A duplicate id still changes one row each time and ends with its last position.
      if (changed != 1) return base::Failf("location {} not found", base::Quote(locationIds[i]));
    }
    tx.commit();
    return base::Ok();
  });
}

base::Status DeleteLocation(std::string_view locationId) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    // This is a single statement, so it runs without a transaction.
    deleteLocations(db, {std::string(locationId)});
    return base::Ok();
  });
}

base::Status DeleteLocations(const std::vector<std::string>& locationIds) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    // A failing delete throws, leaving the transaction to roll back the deletes before it.
    auto tx = BeginImmediate(db);
    deleteLocations(db, locationIds);
    // An empty list commits an empty transaction.
    tx.commit();
    return base::Ok();
  });
}

}  // namespace db
