#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/route_seams.h"
#include "camera_world.h"
#include "db/db.h"

namespace {

using namespace std::chrono_literals;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;
using cameratest::MakeStation;

class CameraDeletion : public CameraRoutesTest {
 protected:
  CameraDeletion() {
    // loc_a: cam_1 (primary and QR camera) and cam_2; loc_b: cam_1 alone,
    // active; loc_c: cam_2 alone.
    models::Location a = MakeStation("loc_a", {"cam_1", "cam_2", "cam_1"});
    a.primaryCameraId = "cam_1";
    a.qrcodeCameraId = "cam_1";
    a.sortOrder = 0;
    models::Location b = MakeStation("loc_b", {"cam_1"}, true);
    b.sortOrder = 1;
    models::Location c = MakeStation("loc_c", {"cam_2"});
    c.sortOrder = 2;
    c.qrcodeCameraId = "cam_2";
    seed({MakeCamera("cam_1", "rtsp://127.0.0.1:1/1"), MakeCamera("cam_2", "rtsp://127.0.0.1:1/2"),
          MakeCamera("cam_3", "rtsp://127.0.0.1:1/3")},
         {a, b, c});

    // The deactivation as the station code does it: inactive, saved.
    camera::RouteSeams seams = camera::currentRouteSeams();
    seams.deactivateStation = [this](const std::string& stationID, const std::string& reason) {
      {
        std::lock_guard lock(mu_);
        deactivations_.emplace_back(stationID, reason);
      }
      store::Update([&](store::Config& config) {
        for (auto& station : config.Locations) {
          if (station.id != stationID) continue;
          station.isActive = false;
          (void)db::SaveLocation(station);
        }
        if (auto extra = std::exchange(onDeactivate_, nullptr)) extra(config);
      });
    };
    camera::SetRouteSeams(seams);
  }

  std::map<std::string, models::Location> stations() {
    std::map<std::string, models::Location> byID;
    for (auto& station : storedStations()) byID[station.id] = station;
    return byID;
  }
  std::vector<std::pair<std::string, std::string>> deactivations() {
    std::lock_guard lock(mu_);
    return deactivations_;
  }
  // The two stream removals a deletion sends, sorted: the second is sent
  // once the first is answered or has timed out, so on a busy machine the
  // streaming server may take the second first.
  std::vector<std::string> removals() {
    EXPECT_TRUE(streams_->WaitForRequests(2, 10s));
    std::vector<std::string> removed;
    for (const auto& request : streams_->requests()) removed.push_back(request.method + " " + request.name);
    std::sort(removed.begin(), removed.end());
    return removed;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> deactivations_;
  std::function<void(store::Config&)> onDeactivate_;  // runs once, inside the store lock of the next deactivation
};

TEST_F(CameraDeletion, ACameraInUseIsRefusedUnlessForcedExactly) {
  const auto before = api::EncodeJSON(storedStations());
  for (const std::string force : {"", "&force=TRUE", "&force=1", "&force=yes"}) {
    auto reply = get("/api/camera/delete?id=cam_2&lang=en" + force);
    EXPECT_EQ(reply.status, 400) << force;
    EXPECT_EQ(reply.code(), "CAMERA_IN_USE_BY_LOCATION");
    EXPECT_EQ(reply.message(),
              "Cannot delete. This camera is in use by location 'Station loc_a'. Gợi ý: Please remove the camera "
              "from that location first.");
  }
  EXPECT_EQ(get("/api/camera/delete").message(), "missing id");
  EXPECT_EQ(get("/api/camera/delete?id=").status, 400);
  EXPECT_EQ(api::EncodeJSON(storedStations()), before);
  EXPECT_EQ(storedCameras().size(), 3u);
  EXPECT_TRUE(deactivations().empty());
}

TEST_F(CameraDeletion, ForcedDeletionOfACameraOfInactiveStationsRewritesAndDeletesThem) {
  auto reply = get("/api/camera/delete?id=cam_2&force=true");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"id":"cam_2","deletedLocationIds":["loc_c"]},"message":null})"
                        "\n");
  EXPECT_TRUE(deactivations().empty());

  auto after = stations();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["loc_a"].cameraIds, (std::vector<std::string>{"cam_1", "cam_1"}));
  EXPECT_EQ(after["loc_a"].primaryCameraId, "cam_1");
  EXPECT_TRUE(after["loc_b"].isActive);
  EXPECT_EQ(storedCameras().size(), 2u);
  EXPECT_EQ(api::EncodeJSON(snapshot().Locations), api::EncodeJSON(storedStations()));

  EXPECT_EQ(removals(), (std::vector<std::string>{"DELETE cam_2", "DELETE cam_2_mainstream"}));
}

TEST_F(CameraDeletion, ForcedDeletionTakesActiveStationsOutOfServiceFirst) {
  auto reply = get("/api/camera/delete?id=cam_1&force=true");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.data()["deletedLocationIds"], (api::Json{"loc_b"}));
  EXPECT_EQ(deactivations(), (std::vector<std::pair<std::string, std::string>>{{"loc_b", "Camera deleted (force)"}}));

  // The primary and QR camera are not replaced.
  auto after = stations();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["loc_a"].cameraIds, (std::vector<std::string>{"cam_2"}));
  EXPECT_EQ(after["loc_a"].primaryCameraId, "");
  EXPECT_EQ(after["loc_a"].qrcodeCameraId, "");
  EXPECT_EQ(after["loc_c"].qrcodeCameraId, "cam_2");
}

TEST_F(CameraDeletion, AStationThatTakesTheCameraMeanwhileIsNotLeftWithIt) {
  // While loc_b is taken out of service another request gives the camera to
  // a new active station.
  onDeactivate_ = [](store::Config& config) {
    models::Location late = MakeStation("loc_late", {"cam_3", "cam_1"}, true);
    late.sortOrder = 3;
    config.Locations.push_back(late);
    (void)db::SaveLocation(late);
  };
  auto reply = get("/api/camera/delete?id=cam_1&force=true");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(deactivations(), (std::vector<std::pair<std::string, std::string>>{
                                 {"loc_b", "Camera deleted (force)"}, {"loc_late", "Camera deleted (force)"}}));
  auto after = stations();
  EXPECT_EQ(after["loc_late"].cameraIds, (std::vector<std::string>{"cam_3"}));
  EXPECT_FALSE(after["loc_late"].isActive);
  EXPECT_EQ(api::EncodeJSON(snapshot().Locations), api::EncodeJSON(storedStations()));
}

TEST_F(CameraDeletion, AnUnknownIdIsNoErrorAndStillLeavesTheStreamingServer) {
  auto reply = get("/api/camera/delete?id=cam_9");
  EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"id":"cam_9","deletedLocationIds":[]},"message":null})"
                        "\n");
  EXPECT_EQ(removals(), (std::vector<std::string>{"DELETE cam_9", "DELETE cam_9_mainstream"}));
  EXPECT_EQ(storedCameras().size(), 3u);
}

TEST_F(CameraDeletion, ADatabaseErrorAnswers500AndLeavesTheStoreAsItWas) {
  const auto before = snapshot();
  failWrites("locations", "disk I/O error");
  auto reply = get("/api/camera/delete?id=cam_2&force=true");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.message().find("disk I/O error"), std::string::npos) << reply.body;
  const auto after = snapshot();
  EXPECT_EQ(api::EncodeJSON(after.Cameras), api::EncodeJSON(before.Cameras));
  EXPECT_EQ(api::EncodeJSON(after.Locations), api::EncodeJSON(before.Locations));
  EXPECT_EQ(storedCameras().size(), 3u);
}

}  // namespace
