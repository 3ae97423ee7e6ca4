#include <signal.h>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/service_process.h"

namespace {

TEST(StoreRestart, EveryStationIsInactiveAfterAStart) {
  testsupport::ServiceProcess service;
  ASSERT_TRUE(db::InitAt(service.dataDir()));
  models::Camera camera;
  camera.id = "cam_1";
  camera.type = "rtsp";
  camera.mainstream = "rtsp://10.0.0.2/main";
  camera.createdAt = base::Now();
  ASSERT_TRUE(db::SaveCamera(camera));
  models::Location station;
  station.id = "loc_1";
  station.name = "Bàn 1";
  station.cameraIds = {"cam_1"};
  station.isActive = true;
  station.createdAt = base::Now();
  ASSERT_TRUE(db::SaveLocation(station));
  db::Close();

  ASSERT_TRUE(service.Start()) << service.console();
  EXPECT_EQ(service.Stop(SIGTERM), 0);

  ASSERT_TRUE(db::InitAt(service.dataDir()));
  auto stations = db::GetAllLocations();
  db::Close();
  ASSERT_TRUE(stations);
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_FALSE((*stations)[0].isActive);
  EXPECT_NE(service.logFileText().find("[camera] Safety Reset: All locations set to Inactive on startup"),
            std::string::npos);
}

}  // namespace
