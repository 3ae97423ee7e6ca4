/*
 * Seeds the store with one camera and a station marked active, then starts the real service
 * against it. The first test checks that the station comes back inactive after a start and that
 * the reset is logged. The second test checks that a manual recording at that station is refused
 * with a translated code. The tests open the store only while the service is not running, and
 * close it again before the next step.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

// A station "loc_1" with one camera, stored active the way a crash leaves it.
void storeActiveStation(const testsupport::ServiceProcess& service) {
  // The helper opens the service's own data folder and must close it before Start.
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
}

TEST(StoreRestart, EveryStationIsInactiveAfterAStart) {
  testsupport::ServiceProcess service;
  storeActiveStation(service);

  ASSERT_TRUE(service.Start()) << service.console();
  EXPECT_EQ(service.Stop(SIGTERM), 0);

  // The store is reopened only after Stop returns, so this read sees what the finished run left.
  ASSERT_TRUE(db::InitAt(service.dataDir()));
  auto stations = db::GetAllLocations();
  db::Close();
  ASSERT_TRUE(stations);
  ASSERT_EQ(stations->size(), 1u);
  // The station was stored active, so only the start can have cleared this flag.
  EXPECT_FALSE((*stations)[0].isActive);
  EXPECT_NE(service.logFileText().find("[camera] Safety Reset: All locations set to Inactive on startup"),
            std::string::npos);
}

// The manual recording routes answer their refusals with the translated
// error codes of the camera module, in the request's language.
TEST(StoreRestart, AManualRecordingAtTheStationIsRefusedInTheRequestsLanguage) {
  testsupport::ServiceProcess service;
  storeActiveStation(service);
  ASSERT_TRUE(service.Start()) << service.console();

  // lang=en picks the message language, yet the expected text keeps one prefix that is not
  // translated.
  const auto reply = testsupport::Request(testsupport::ServiceProcess::kPort, "POST", "/api/record/start?lang=en", {},
                                          R"({"locationId":"loc_1","cameraIds":["cam_1"]})");
  // The refusal depends on the start having reset the stored station to inactive.
  EXPECT_EQ(reply.status, 400);
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.body;
  EXPECT_EQ(body["code"], "LOCATION_INACTIVE");
  EXPECT_EQ(body["message"],
            "This location is currently inactive. Gợi ý: Would you like me to help you activate this location?");
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
