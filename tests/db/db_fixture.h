#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "db/db.h"
#include "support/temp_dir.h"

namespace dbtest {

// A data folder in a fresh temporary folder; the module's connection is
// closed after each test.
class DBTest : public testing::Test {
 protected:
  void TearDown() override { db::Close(); }

  std::filesystem::path dataFolder() const { return temp_.path() / "data"; }
  std::string dbFile() const { return (dataFolder() / "kivandor.db").string(); }

  // A second connection of the test's own, to look at and prepare the file.
  SQLite::Database raw() const {
    SQLite::Database database(dbFile(), SQLite::OPEN_READWRITE);
    database.setBusyTimeout(5000);
    return database;
  }
  std::string text(const std::string& sql) const { return raw().execAndGet(sql).getString(); }
  int64_t number(const std::string& sql) const { return raw().execAndGet(sql).getInt64(); }
  std::vector<std::string> column(const std::string& sql) const {
    SQLite::Database database = raw();
    SQLite::Statement query(database, sql);
    std::vector<std::string> values;
    while (query.executeStep()) values.push_back(query.getColumn(0).getString());
    return values;
  }

  testsupport::TempDir temp_;
};

// The local zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

// An instant given in UTC.
inline base::Time UTC(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                      int64_t nanos = 0) {
  using namespace std::chrono;
  auto days = sys_days{std::chrono::year{year} / month / day};
  return base::Time(duration_cast<nanoseconds>(days.time_since_epoch() + hours(hour) + minutes(minute) +
                                               seconds(second)) +
                    nanoseconds(nanos));
}

}  // namespace dbtest
