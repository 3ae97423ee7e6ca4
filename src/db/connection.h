#pragma once

// The module's one connection, shared by its .cpp files only.

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"

namespace db::internal {

// The open connection together with the module's connection lock. The lock
// is held for the whole operation, transaction included: SQLite runs one
// statement at a time on a connection, but a transaction spans several, and
// another thread's statement must not land inside it.
struct LockedConnection {
  std::unique_lock<std::mutex> lock;
  SQLite::Database& db;
};

// The connection, opening the database on first use (a failure to open it
// then stops the process). Fails after Close.
base::Result<LockedConnection> Acquire();

// Runs work(SQLite::Database&) -> base::Result<T> on the shared connection;
// a failing statement becomes its SQLite error text.
template <class Work>
auto WithConnection(Work&& work) -> decltype(work(std::declval<SQLite::Database&>())) {
  auto connection = Acquire();
  if (!connection) return std::unexpected(connection.error());
  try {
    return work(connection->db);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// An immediate transaction (it takes the write lock when it begins), rolled
// back unless committed.
inline SQLite::Transaction BeginImmediate(SQLite::Database& db) {
  return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
}

}  // namespace db::internal
