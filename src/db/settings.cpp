/*
 * Reads, writes and removes rows of the key/value settings table. Each call runs one statement on
 * the connection that WithConnection supplies.
 */
#include "db/settings.h"

#include "db/connection.h"
#include "db/db.h"

namespace db {

using internal::WithConnection;

base::Result<std::string> GetSettingText(std::string_view key) {
  return WithConnection([&](SQLite::Database& db) -> base::Result<std::string> {
    SQLite::Statement query(db, "SELECT value FROM app_settings WHERE key = ?");
    query.bind(1, std::string(key));
    // An absent key fails with kErrNoRows, so callers can tell it apart from a stored empty text.
    if (!query.executeStep()) return base::Fail(std::string(kErrNoRows));
    return query.getColumn(0).getString();
  });
}

base::Status SetSettingText(std::string_view key, std::string_view value) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    // The upsert keeps one row per key: writing an existing key replaces its value instead of
    // failing on the primary key.
    SQLite::Statement upsert(db,
                             "INSERT INTO app_settings (key, value) VALUES (?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, std::string(key));
    upsert.bind(2, std::string(value));
    upsert.exec();
    return base::Ok();
  });
}

base::Status DeleteSetting(std::string_view key) {
  return WithConnection([&](SQLite::Database& db) -> base::Status {
    SQLite::Statement remove(db, "DELETE FROM app_settings WHERE key = ?");
    remove.bind(1, std::string(key));
    remove.exec();
    return base::Ok();
  });
}

}  // namespace db
