/*
 * Checks schema migrations through db::InitAt on a fresh data folder: what a new database logs and
 * builds, and how migrations 9, 10 and 11 change rows written at an earlier version. It also
 * checks that a failing migration is undone alone, and how unusable files and a closed module
 * fail. A version passed as second argument to InitAt stops migrating there. The test then writes
 * rows through the fixture's raw connection and closes the module before migrating on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/time_text.h"
#include "db_fixture.h"
#include "support/temp_dir.h"

namespace {

using dbtest::DBTest;

// Collects each applying-migration entry up to the space or newline after its number. The search
// for that end starts 25 characters in, the prefix's length, so '...v11\n' yields '[db] applying
// migration v11'.
std::vector<std::string> applyLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t at = log.find("[db] applying migration v"); at != std::string::npos;
       at = log.find("[db] applying migration v", at + 1)) {
    size_t end = log.find_first_of(" \n", at + 5 + 20);
    lines.push_back(log.substr(at, end - at));
  }
  return lines;
}

TEST_F(DBTest, FreshDatabaseRunsEveryMigrationInOrder) {
  testing::internal::CaptureStderr();
  auto opened = db::InitAt(dataFolder());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().message();

  EXPECT_NE(log.find("[db] initializing sqlite"), std::string::npos) << log;
  EXPECT_NE(log.find("path=" + dbFile()), std::string::npos) << log;
  EXPECT_NE(log.find("[db] checking migrations currentVersion=0"), std::string::npos) << log;
  std::vector<std::string> expected;
  for (int n = 1; n <= 11; ++n) expected.push_back("[db] applying migration v" + std::to_string(n));
  EXPECT_EQ(applyLines(log), expected);

  EXPECT_EQ(column("SELECT version FROM schema_version ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  // A new sequence holds singleton 1 with last_value 0, so the first id handed out is cam_1.
  EXPECT_EQ(text("SELECT singleton || ',' || last_value FROM camera_id_sequence"), "1,0");
  std::vector<std::string> cameraColumns = column("SELECT name FROM pragma_table_info('cameras')");
  EXPECT_NE(std::find(cameraColumns.begin(), cameraColumns.end(), "fps"), cameraColumns.end());
  EXPECT_NE(std::find(cameraColumns.begin(), cameraColumns.end(), "target_fps"), cameraColumns.end());
  EXPECT_EQ(cameraColumns.back(), "updated_at");
  EXPECT_EQ(text("SELECT name FROM pragma_table_info('locations') ORDER BY cid DESC LIMIT 1"), "sort_order");
  // WAL mode is kept in the file itself, so the test's own connection reports it too.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");

  db::Close();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(db::InitAt(dataFolder()));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("currentVersion=11"), std::string::npos) << log;
  EXPECT_TRUE(applyLines(log).empty()) << log;
}

// Rows inserted at version 8 leave updated_at unset; migration 9 fills it from created_at, and
// both the plain and the offset text must parse to nonzero times.
TEST_F(DBTest, MigrationNineCopiesCreationTimeIntoUpdateTime) {
  ASSERT_TRUE(db::InitAt(dataFolder(), 8));
  raw().exec(
      "INSERT INTO cameras (id, name, type, created_at) VALUES "
      "('cam_1', 'A', 'rtsp', '2024-05-01 08:00:00'), "
      "('cam_2', 'B', 'webcam', '2024-05-01 09:30:00.5 +0700 +07')");
  db::Close();

  ASSERT_TRUE(db::InitAt(dataFolder()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM cameras WHERE updated_at = created_at"), 2);
  auto cameras = db::GetAllCameras();
  ASSERT_TRUE(cameras) << cameras.error().message();
  ASSERT_EQ(cameras->size(), 2u);
  for (const models::Camera& camera : *cameras) {
    EXPECT_EQ(camera.updatedAt, camera.createdAt) << camera.id;
    EXPECT_FALSE(base::IsZero(camera.createdAt));
    EXPECT_TRUE(camera.capabilities.empty());
    EXPECT_EQ(camera.scanMode, "qr") << "the column default of migration 4";
    EXPECT_EQ(camera.targetFps, 10);
  }
  EXPECT_EQ((*cameras)[0].id, "cam_1") << "08:00 UTC is later than 09:30 at +07:00";
}

// Trace: a, b and c are 10:00 UTC; d is 17:30 at +07:00 = 10:30 UTC, and e is 16:00 at +07:00 =
// 09:00 UTC. Newest first gives d=0, then the tie a, b, c numbered by id although b was inserted
// first, then e=4. GetAllLocations lists by that number.
TEST_F(DBTest, MigrationTenNumbersStationsNewestFirstByInstant) {
  ASSERT_TRUE(db::InitAt(dataFolder(), 9));
  // b, a and c share an instant in the column default's UTC form; d and e are
  // written in the local form, d later and e earlier than that instant,
  // although e's text sorts after it.
  raw().exec(
      "INSERT INTO locations (id, name, created_at) VALUES "
      "('b', 'B', '2025-03-01 10:00:00'), ('a', 'A', '2025-03-01 10:00:00'), ('c', 'C', '2025-03-01 10:00:00'), "
      "('d', 'D', '2025-03-01 17:30:00 +0700 +07'), ('e', 'E', '2025-03-01 16:00:00 +0700 +07')");
  db::Close();

  ASSERT_TRUE(db::InitAt(dataFolder(), 10));
  EXPECT_EQ(column("SELECT id || '=' || sort_order FROM locations ORDER BY id"),
            (std::vector<std::string>{"a=1", "b=2", "c=3", "d=0", "e=4"}));
  auto locations = db::GetAllLocations();
  ASSERT_TRUE(locations) << locations.error().message();
  std::vector<std::string> order;
  for (const models::Location& location : *locations) order.push_back(location.id);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c", "e"}));
}

// Only migration 11 runs. It seeds the sequence from the existing ids cam_1 to cam_3, so the next
// id is cam_4, and last_value records each number handed out.
TEST_F(DBTest, SequenceContinuesAfterExistingCameraIds) {
  ASSERT_TRUE(db::InitAt(dataFolder(), 10));
  raw().exec(
      "INSERT INTO cameras (id, name, type) VALUES ('cam_1', 'A', 'rtsp'), ('cam_2', 'B', 'rtsp'), "
      "('cam_3', 'C', 'rtsp')");
  db::Close();

  testing::internal::CaptureStderr();
  ASSERT_TRUE(db::InitAt(dataFolder()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(applyLines(log), std::vector<std::string>{"[db] applying migration v11"});

  EXPECT_EQ(db::NextCameraID(), "cam_4");
  EXPECT_EQ(number("SELECT last_value FROM camera_id_sequence"), 4);
  EXPECT_EQ(db::NextCameraID(), "cam_5");
}

// Adding qr_width by hand makes a later migration that adds it fail; that migration's changes are
// undone, versions 1 and 2 stay recorded, and the SQLite error is wrapped in the message.
TEST_F(DBTest, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  ASSERT_TRUE(db::InitAt(dataFolder(), 2));
  raw().exec("ALTER TABLE cameras ADD COLUMN qr_width INTEGER");
  db::Close();

  auto opened = db::InitAt(dataFolder());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "failed to run migrations: duplicate column name: qr_width");
  EXPECT_EQ(number("SELECT MAX(version) FROM schema_version"), 2);
}

// A file that is no database fails during migration, while a data folder that is a plain file
// fails earlier, at connect.
TEST_F(DBTest, UnusableFilesFailInit) {
  testsupport::WriteFile(dataFolder() / "kivandor.db", std::string(4096, 'x'));
  auto garbage = db::InitAt(dataFolder());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "failed to run migrations: file is not a database");

  testsupport::WriteFile(temp_.path() / "plain-file", "not a folder");
  auto unopenable = db::InitAt(temp_.path() / "plain-file");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), "failed to connect to sqlite: unable to open database file");
}

// After Close, reads report kErrClosed and writes fail as well, rather than reopening the file as
// first use without Init does.
TEST_F(DBTest, OperationsAfterCloseFail) {
  ASSERT_TRUE(db::InitAt(dataFolder()));
  db::Close();
  auto cameras = db::GetAllCameras();
  ASSERT_FALSE(cameras);
  EXPECT_EQ(cameras.error().message(), db::kErrClosed);
  EXPECT_FALSE(db::SaveLocation(models::Location{}));
}

}  // namespace
