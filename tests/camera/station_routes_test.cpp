// The station list with its previews and running modes, the order of the
// stations and the deletion of one.

#include <gtest/gtest.h>

#include "api/json.h"
#include "station_world.h"
#include "webcam/runtime.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;
using api::Json;

// The cam_1 RTSP camera reads QR codes, and the webcam cam_w reads barcodes. loc_1 has cam_w as
// primary and cam_q as its QR camera outside its camera list. loc_2 names "cam 2/x", which the
// camera table lacks. The sort orders are 0, 1 and 2.
class StationRoutes : public StationRoutesTest {
 protected:
  StationRoutes() {
    models::Camera webcam = MakeCamera("cam_w", "video=Desk Cam", "webcam");
    webcam.scanMode = "barcode";
    models::Camera rtsp = MakeCamera("cam_1", "rtsp://10.0.0.1/a");
    rtsp.scanMode = "qr";
    models::Location first = MakeStation("loc_1", {"cam_1", "cam_w"});
    first.primaryCameraId = "cam_w";
    first.qrcodeCameraId = "cam_q";
    first.sortOrder = 0;
    models::Location second = MakeStation("loc_2", {"cam 2/x"});
    second.sortOrder = 1;
    models::Location third = MakeStation("loc_3", {"cam_1"});
    third.sortOrder = 2;
    seed({rtsp, webcam, MakeCamera("cam_q", "rtsp://10.0.0.9/q")}, {first, second, third});
  }

  // The ids come back in the list route's order, which follows sortOrder as the order test shows.
  std::vector<std::string> listedIDs() {
    std::vector<std::string> ids;
    const Reply reply = get("/api/location/list");
    for (const auto& station : reply.data()) ids.push_back(station["id"]);
    return ids;
  }
};

TEST_F(StationRoutes, TheListShowsPreviewsAndRunningModes) {
  // The worker captures the QR camera and the webcam (recording raises the
  // live view with it).
  webcam::upsertWebviewRuntime("cam_q", {{"qr", 10, true}}, false);
  // The upserts are made straight on the runtime, with no activation, so only the list's reading
  // of them is tested.
  webcam::upsertWebviewRuntime("cam_w", {{"record", 10, true}}, false);

  // Taken before the request, so the thumbnail's "t=" Unix-seconds stamp must be at least this
  // value.
  const int64_t before = base::Now().UnixSeconds();
  const Reply reply = get("/api/location/list");
  ASSERT_EQ(reply.status, 200);
  const Json& stations = reply.data();
  ASSERT_EQ(stations.size(), 3u);
  EXPECT_EQ(stations[0]["id"], "loc_1");

  const Json& previews = stations[0]["previews"];
  ASSERT_EQ(previews.size(), 2u);
  // Previews follow the station's camera order: cam_1, then cam_w.
  EXPECT_EQ(previews[0]["cameraId"], "cam_1");
  EXPECT_EQ(previews[0]["type"], "rtsp");
  EXPECT_EQ(previews[0]["scanMode"], "qr");
  EXPECT_EQ(previews[0]["webrtc"], "/webrtc.html?src=cam_1");
  // webrtcMain is given only to RTSP cameras, as the camera id with "_mainstream" appended.
  EXPECT_EQ(previews[0]["webrtcMain"], "/webrtc.html?src=cam_1_mainstream");
  EXPECT_EQ(previews[0]["isPrimary"], false);
  const std::string thumbnail = previews[0]["thumbnailUrl"];
  ASSERT_TRUE(thumbnail.starts_with("/api/camera/thumbnail?id=cam_1&t=")) << thumbnail;
  EXPECT_GE(std::stoll(thumbnail.substr(thumbnail.find("&t=") + 3)), before);
  EXPECT_EQ(previews[1]["type"], "webcam");
  EXPECT_EQ(previews[1]["scanMode"], "barcode");
  EXPECT_FALSE(previews[1].contains("webrtcMain"));
  EXPECT_EQ(previews[1]["isPrimary"], true);
  // cam_q appears although it is only loc_1's QR camera. cam_w's "record" brings "view" along with
  // it.
  EXPECT_EQ(stations[0]["runtimeActiveModes"], (Json{{"cam_q", {"qr"}}, {"cam_w", {"record", "view"}}}));

  // A camera no longer in the camera table still has its preview, escaped.
  const Json& unknown = stations[1]["previews"][0];
  // The camera is unknown, so type and scanMode are empty. The id is form-escaped in the link: a
  // space becomes "+" and "/" becomes "%2F".
  EXPECT_EQ(unknown["cameraId"], "cam 2/x");
  EXPECT_EQ(unknown["type"], "");
  EXPECT_EQ(unknown["scanMode"], "");
  EXPECT_EQ(unknown["webrtc"], "/webrtc.html?src=cam+2%2Fx");
  EXPECT_FALSE(unknown.contains("webrtcMain"));
  EXPECT_FALSE(stations[1].contains("runtimeActiveModes"));

  // The list changes nothing that is stored.
  EXPECT_TRUE(stationNow("loc_1")->previews.empty());
  // Previews and modes are built for the reply only and never written into the station held in
  // memory.
  EXPECT_TRUE(stationNow("loc_1")->runtimeActiveModes.empty());
}

TEST_F(StationRoutes, AnOrderNamesEveryStationOnce) {
  struct Case {
    std::string name;
    Json body;
    int wantStatus;
    std::string wantMessage;
  };
  // A list of the wrong length is refused as incomplete. With three ids, a repeated one is
  // reported as duplicated, and an unknown one is reported with its quotes escaped.
  const Case cases[] = {
      {"one station missing", {{"orderedLocationIds", {"loc_1", "loc_2"}}}, 400,
       "orderedLocationIds must contain every location"},
      {"one station missing and another twice", {{"orderedLocationIds", {"loc_1", "loc_2", "loc_1"}}}, 400,
       "location \"loc_1\" is duplicated"},
      {"an unknown station", {{"orderedLocationIds", {"loc_1", "loc_\"x\"", "loc_3"}}}, 400,
       "location \"loc_\\\"x\\\"\" not found"},
      {"an unknown key", {{"orderedLocationIds", {"loc_1"}}, {"extra", true}}, 400, "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call("PUT", "/api/location/order", api::EncodeJSON(c.body));
    EXPECT_EQ(reply.status, c.wantStatus);
    EXPECT_EQ(reply.message(), c.wantMessage);
    // Every refusal leaves the listed order at loc_1, loc_2, loc_3.
    EXPECT_EQ(listedIDs(), (std::vector<std::string>{"loc_1", "loc_2", "loc_3"}));
  }

  const Reply reordered = call("PUT", "/api/location/order", R"({"orderedLocationIds":["loc_3","loc_1","loc_2"]})");
  ASSERT_EQ(reordered.status, 200);
  EXPECT_EQ(reordered.data(), (Json{{"orderedLocationIds", {"loc_3", "loc_1", "loc_2"}}}));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"loc_3", "loc_1", "loc_2"}));
  const auto rows = storedStations();
  ASSERT_EQ(rows.size(), 3u);
  // The stored sortOrder is rewritten as 0..n-1 in the new order, so loc_3=0, loc_1=1 and loc_2=2.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].sortOrder, static_cast<int64_t>(i)) << rows[i].id;
  EXPECT_EQ(stationNow("loc_2")->sortOrder, 2);

  // A database failure leaves the order in memory as it was.
  failWrites("locations", "database is locked");
  // The write to the locations table fails, the reply is 500, and the listed order stays as it was
  // before this request.
  const Reply failed = call("PUT", "/api/location/order", R"({"orderedLocationIds":["loc_1","loc_2","loc_3"]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"loc_3", "loc_1", "loc_2"}));
}

TEST_F(StationRoutes, OnlyInactiveStationsAreDeleted) {
  models::Location active = MakeStation("loc_active", {"cam_1"}, true);
  // Placed after loc_1..loc_3 at 0..2, so it lists last.
  active.sortOrder = 3;
  put({}, {active});
  struct Case {
    std::string query;
    int wantStatus;
    std::string wantCode;
    std::vector<std::string> wantLeft;
  };
  // A missing id is a plain ERROR. An active station is denied. An unknown id succeeds and removes
  // nothing. loc_2 leaves both memory and the database.
  const Case cases[] = {
      {"", 400, "ERROR", {"loc_1", "loc_2", "loc_3", "loc_active"}},
      {"?id=loc_active", 400, "LOCATION_ACTIVE_DELETE_DENIED", {"loc_1", "loc_2", "loc_3", "loc_active"}},
      {"?id=loc_nope", 200, "SUCCESS", {"loc_1", "loc_2", "loc_3", "loc_active"}},
      {"?id=loc_2", 200, "SUCCESS", {"loc_1", "loc_3", "loc_active"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get("/api/location/delete" + c.query);
    EXPECT_EQ(reply.status, c.wantStatus);
    EXPECT_EQ(reply.code(), c.wantCode);
    EXPECT_EQ(listedIDs(), c.wantLeft);
    std::vector<std::string> rows;
    for (const auto& station : storedStations()) rows.push_back(station.id);
    EXPECT_EQ(rows, c.wantLeft);
  }
  // The reply names the deleted station.
  EXPECT_EQ(get("/api/location/delete?id=loc_3").data(), (Json{{"id", "loc_3"}}));
  // The others keep their places; gaps are allowed.
  EXPECT_EQ(stationNow("loc_1")->sortOrder, 0);
}

}  // namespace
}  // namespace cameratest
