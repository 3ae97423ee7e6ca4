#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"

namespace db::internal {

// Brings the schema from its recorded version up to maxVersion, one
// transaction per migration; migrations committed before a failing one stay.
base::Status RunMigrations(SQLite::Database& db, int maxVersion);

}  // namespace db::internal
