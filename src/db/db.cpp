/*
 * Owns the process's single SQLite connection behind one mutex. Init opens it once and caches the
 * result, InitAt reopens it on demand, Close drops it, and Acquire opens it lazily and hands the
 * held lock to the caller together with the connection.
 */
#include "db/db.h"

#include <memory>
#include <optional>
#include <system_error>

#include "app/app.h"
#include "app/log.h"
#include "db/connection.h"
#include "db/migrations.h"

namespace db {
namespace {

constexpr const char* kFileName = "kivandor.db";

// The one connection of the process and the lock that every operation holds
// while it uses it.
std::mutex connectionMu;
std::unique_ptr<SQLite::Database> connection;
bool initAttempted = false;
base::Status initResult;

void applyConnectionSettings(SQLite::Database& db) {
  // Waits up to 5000 ms on a locked database before a statement fails as busy.
  db.setBusyTimeout(5000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", "PRAGMA busy_timeout=5000;",
                             "PRAGMA synchronous=NORMAL;"}) {
    try {
      db.exec(pragma);
    } catch (const std::exception&) {
      // A database that cannot take a setting fails visibly in the migrations.
    }
  }
}

base::Status openLocked(const std::filesystem::path& dataFolder, int maxVersion) {
  // Set before opening, so a failed open is not retried by Init or Acquire; only InitAt opens
  // again.
  initAttempted = true;
  connection.reset();
  std::error_code ignored;
  // A folder that cannot be created is not reported here; it shows up as the open's failure.
  std::filesystem::create_directories(dataFolder, ignored);
  std::string path = (dataFolder / kFileName).string();
  app::Log().Info().Str("path", path).Msg("[db] initializing sqlite");

  try {
    connection = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const std::exception& e) {
    return std::unexpected(base::Wrap("failed to connect to sqlite", base::Error(e.what())));
  }
  applyConnectionSettings(*connection);

  if (auto migrated = internal::RunMigrations(*connection, maxVersion); !migrated) {
    // The connection stays open; the start routine ends the process anyway.
    return std::unexpected(base::Wrap("failed to run migrations", migrated.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status Init() {
  std::lock_guard lock(connectionMu);
  // Later calls return the first result, even after Close.
  if (initAttempted) return initResult;
  initResult = openLocked(app::UserConfigDir(), kSchemaVersion);
  return initResult;
}

base::Status InitAt(const std::filesystem::path& dataFolder, int maxVersion) {
  std::lock_guard lock(connectionMu);
  initResult = openLocked(dataFolder, maxVersion);
  return initResult;
}

void Close() {
  std::lock_guard lock(connectionMu);
  connection.reset();
  // Keeps Acquire from reopening, so later operations get kErrClosed.
  initAttempted = true;
}

namespace internal {

base::Result<LockedConnection> Acquire() {
  std::unique_lock lock(connectionMu);
  if (!initAttempted) {
    initResult = openLocked(app::UserConfigDir(), kSchemaVersion);
    if (!initResult) {
      app::Log().Panic().Err(initResult.error()).Msg("[db] failed to auto-init");
    }
  }
  if (!connection) return base::Fail(std::string(kErrClosed));
  // The lock moves into the result, so it stays held until the caller's LockedConnection is
  // destroyed.
  return LockedConnection{std::move(lock), *connection};
}

}  // namespace internal
}  // namespace db
