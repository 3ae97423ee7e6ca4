/*
 * Keeps the database schema in step with an ordered list of migrations, where the entry at index i
 * is schema version i+1. RunMigrations creates the schema_version table, reads the highest version
 * recorded there, and applies each later entry up to the smaller of maxVersion and the list's
 * length. applyMigration runs one entry and the insert of its version number in one transaction,
 * so a migration and its record commit together. The first failure stops the run and is returned.
 * Only the number is recorded, so inserting or reordering entries would make a database that
 * already recorded version N skip or repeat the wrong ones.
 */
#include "db/migrations.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/log.h"
#include "db/connection.h"
#include "db/time_text.h"

namespace db::internal {
namespace {

using Migration = std::function<void(SQLite::Database&)>;

// Version 1. IF NOT EXISTS lets it run on a database that already holds these tables but has no
// schema_version row yet.
void createBaseTables(SQLite::Database& db) {
  db.exec(R"(CREATE TABLE IF NOT EXISTS cameras (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    mainstream TEXT,
    substream TEXT,
    audio BOOLEAN DEFAULT 0,
    rois TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    gop_seconds REAL DEFAULT 0,
    fps INTEGER DEFAULT 10
  ))");
  db.exec(R"(CREATE TABLE IF NOT EXISTS locations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    is_active BOOLEAN DEFAULT 0,
    camera_ids TEXT,
    primary_camera_id TEXT,
    barcode_device_id TEXT,
    start_sound TEXT,
    end_sound TEXT,
    audio_device TEXT,
    employee TEXT,
    video_type TEXT,
    qrcode_camera_id TEXT,
    qrcode_roi_id TEXT,
    is_hidden BOOLEAN DEFAULT 0,
    fe_auto_start BOOLEAN DEFAULT 0,
    fe_pip_x REAL DEFAULT 0,
    fe_pip_y REAL DEFAULT 0,
    fe_pip_width REAL DEFAULT 1.0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  ))");
  db.exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT)");
}

// Numbers the stations from 0, newest first, equal times by id. The times
// are compared as instants: the column holds texts of several forms (the
// column default's UTC form and the written local form), whose text order
// is not their time order.
void numberLocationsByCreation(SQLite::Database& db) {
  struct Row {
    std::string id;
    base::Time createdAt;
  };
  std::vector<Row> rows;
  SQLite::Statement query(db, "SELECT id, created_at FROM locations");
  while (query.executeStep()) {
    // A text ParseTimeText cannot read becomes the default base::Time{}, so all such rows tie with
    // each other and fall back to id order.
    auto createdAt = ParseTimeText(query.getColumn(1).getString());
    rows.push_back(Row{query.getColumn(0).getString(), createdAt.value_or(base::Time{})});
  }
  // Newest first, then ascending id: rows at 10:00 and 09:00 get 0 and 1, and two rows at the same
  // instant with ids "b" and "a" are ordered "a", "b".
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.id < b.id;
  });
  SQLite::Statement update(db, "UPDATE locations SET sort_order = ? WHERE id = ?");
  // The position in the sorted list becomes sort_order, so the values run 0 to n-1 without gaps.
  // An empty table updates nothing.
  for (size_t i = 0; i < rows.size(); ++i) {
    update.bind(1, static_cast<int64_t>(i));
    update.bind(2, rows[i].id);
    update.exec();
    update.reset();
  }
}

// Built once on the first call and returned by reference. An entry's position plus one is the
// version number it is recorded under.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all = {
      createBaseTables,
      [](SQLite::Database& db) {
        db.exec("ALTER TABLE cameras ADD COLUMN capabilities TEXT DEFAULT '[]'");
        db.exec("ALTER TABLE cameras ADD COLUMN selected_capability TEXT DEFAULT '{}'");
      },
      [](SQLite::Database& db) { db.exec("ALTER TABLE cameras ADD COLUMN qr_width INTEGER DEFAULT 0"); },
      [](SQLite::Database& db) { db.exec("ALTER TABLE cameras ADD COLUMN scan_mode TEXT DEFAULT 'qr'"); },
      [](SQLite::Database& db) { db.exec("ALTER TABLE locations ADD COLUMN audio_source_id TEXT DEFAULT ''"); },
      [](SQLite::Database& db) { db.exec("ALTER TABLE cameras ADD COLUMN target_fps INTEGER DEFAULT 10"); },
      [](SQLite::Database& db) {
        db.exec("ALTER TABLE cameras ADD COLUMN mac TEXT DEFAULT ''");
        db.exec("ALTER TABLE cameras ADD COLUMN serial_number TEXT DEFAULT ''");
      },
      [](SQLite::Database& db) {
        db.exec("ALTER TABLE cameras ADD COLUMN custom_input_args TEXT DEFAULT ''");
        db.exec("ALTER TABLE cameras ADD COLUMN custom_output_args TEXT DEFAULT ''");
      },
      [](SQLite::Database& db) {
        // Existing rows get NULL in the new column, so they are filled from created_at.
        db.exec("ALTER TABLE cameras ADD COLUMN updated_at DATETIME");
        db.exec("UPDATE cameras SET updated_at = created_at");
      },
      [](SQLite::Database& db) {
        // SQLite accepts an added NOT NULL column only with a non-null default, hence DEFAULT 0,
        // which numberLocationsByCreation then replaces.
        db.exec("ALTER TABLE locations ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0");
        numberLocationsByCreation(db);
      },
      [](SQLite::Database& db) {
        // The CHECK on singleton allows a single row with key 1. The insert below seeds it with
        // last_value 0.
        db.exec(R"(CREATE TABLE IF NOT EXISTS camera_id_sequence (
          singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
          last_value INTEGER NOT NULL
        ))");
        db.exec("INSERT INTO camera_id_sequence (singleton, last_value) VALUES (1, 0)");
      },
  };
  return all;
}

// commit is reached only after the migration and the version insert both succeed. Any exception
// thrown by either, or by the commit, is returned as a Fail carrying its message.
base::Status applyMigration(SQLite::Database& db, int version, const Migration& migration) {
  try {
    auto tx = BeginImmediate(db);
    migration(db);
    SQLite::Statement record(db, "INSERT INTO schema_version (version) VALUES (?)");
    record.bind(1, version);
    record.exec();
    tx.commit();
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace

base::Status RunMigrations(SQLite::Database& db, int maxVersion) {
  int currentVersion = 0;
  try {
    db.exec(R"(CREATE TABLE IF NOT EXISTS schema_version (
      version INTEGER PRIMARY KEY,
      applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
    ))");
    // COALESCE turns the NULL from an empty table into 0, so a new database starts at migration 1.
    currentVersion = db.execAndGet("SELECT COALESCE(MAX(version), 0) FROM schema_version").getInt();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  app::Log().Info().Int("currentVersion", currentVersion).Msg("[db] checking migrations");

  const auto& all = migrations();
  // With 11 entries and maxVersion 20, last is 11. With maxVersion 5 on a database at version 8,
  // the loop does not run and nothing is undone.
  int last = std::min<int>(maxVersion, static_cast<int>(all.size()));
  for (int version = currentVersion + 1; version <= last; ++version) {
    app::Log().Info().Msgf("[db] applying migration v{}", version);
    // version counts from 1 and the list from 0.
    if (auto applied = applyMigration(db, version, all[version - 1]); !applied) return applied;
  }
  return base::Ok();
}

}  // namespace db::internal
