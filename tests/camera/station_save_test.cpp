// The station save: new stations and their normal form, the refusals in
// their order, the rules of an active station, and saves that meet each
// other or a slow cloud.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "api/json.h"
#include "barcode/barcode.h"
#include "station_world.h"
#include "store/store.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;
using api::Json;

// Four cameras and no stations. The stations are made by the tests through the save route.
class StationSave : public StationRoutesTest {
 protected:
  StationSave() {
    models::Camera webcam = MakeCamera("cam_w", "video=Desk Cam", "webcam");
    seed({MakeCamera("cam_1", "rtsp://10.0.0.1/a"), MakeCamera("cam_2", "rtsp://10.0.0.2/a"),
          MakeCamera("cam_3", "rtsp://10.0.0.3/a"), webcam});
  }

  // A body with an id edits that station. Without one, a new station is created with a fresh
  // "loc_" id.
  Reply save(const Json& body, const std::string& query = "") {
    return post("/api/location/save" + query, api::EncodeJSON(body));
  }

  // The cloud confirms a staff member with this id once.
  void confirmStaffOnce(const std::string& id) {
    const Json reply = {{"code", "SUCCESS"}, {"data", {{"id", id}, {"name", "Numbered"}, {"createdAt", ""}}}};
    // The reply is scripted for this path, so the numbered staff ids pass the cloud check.
    cloud().Script("/api/packing-staff/" + id, fakes::CloudReply(200, reply.dump()));
  }
};

TEST_F(StationSave, NewStationsTakeTheirNormalForm) {
  struct Case {
    std::string name;
    Json body;
    std::string wantPrimary;
    std::string wantQR;
    std::string wantEmployee;
  };
  // Confirms the two ids that cases 5 and 6 send as numbers.
  confirmStaffOnce("123");
  confirmStaffOnce("42");
  // Of two cameras, the one that is not the QR camera becomes primary. A lone camera is primary
  // even when it reads codes. A QR or primary camera outside the list is cleared, with the first
  // camera as primary. The key "Employee" is taken like "employee", and 42.0 is stored as "42".
  const Case cases[] = {
      {"the QR camera is not the primary one of two",
       {{"name", "Pack 1"}, {"cameraIds", {"cam_1", "cam_2"}}, {"qrcodeCameraId", "cam_1"}},
       "cam_2",
       "cam_1",
       ""},
      {"a single camera is primary even when it reads codes",
       {{"name", "Pack 2"}, {"cameraIds", {"cam_1"}}, {"qrcodeCameraId", "cam_1"}},
       "cam_1",
       "cam_1",
       ""},
      {"a QR camera outside the station is dropped",
       {{"name", "Pack 3"}, {"cameraIds", {"cam_1", "cam_2"}}, {"qrcodeCameraId", "cam_3"}, {"primaryCameraId", "cam_3"}},
       "cam_1",
       "",
       ""},
      {"a given primary camera among the cameras stays",
       {{"name", "Pack 4"}, {"cameraIds", {"cam_1", "cam_2"}}, {"primaryCameraId", "cam_2"}},
       "cam_2",
       "",
       ""},
      {"a staff member sent as a number is kept as text",
       {{"name", "Pack 5"}, {"cameraIds", {"cam_1"}}, {"employee", 123}},
       "cam_1",
       "",
       "123"},
      {"a whole number written with decimals loses them",
       {{"name", "Pack 6"}, {"cameraIds", {"cam_1"}}, {"Employee", 42.0}},
       "cam_1",
       "",
       "42"},
      {"the active flag, the place and reply-only keys of the body are not taken",
       {{"name", "Pack 7"},
        {"cameraIds", {"cam_w"}},
        {"isActive", true},
        {"sortOrder", 99},
        {"previews", Json::array({{{"cameraId", "cam_x"}}})},
        {"runtimeActiveModes", {{"cam_w", {"record"}}}}},
       "cam_w",
       "",
       ""},
  };
  size_t stations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = save(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json& data = reply.data();
    const std::string id = data["id"];
    EXPECT_TRUE(id.starts_with("loc_")) << id;
    EXPECT_EQ(data["isActive"], false);
    // New stations go to the end, so the nth save gets sortOrder n-1: 0, 1, 2 and on.
    EXPECT_EQ(data["sortOrder"], stations);
    EXPECT_EQ(data["videoType"], "packing");
    EXPECT_EQ(data["primaryCameraId"], c.wantPrimary);
    EXPECT_EQ(data["qrcodeCameraId"], c.wantQR);
    EXPECT_EQ(data["employee"], c.wantEmployee);
    EXPECT_FALSE(data.contains("runtimeActiveModes"));
    // One preview per camera of the station, from the camera table.
    ASSERT_EQ(data["previews"].size(), c.body["cameraIds"].size());
    for (size_t i = 0; i < data["previews"].size(); ++i) {
      const Json& preview = data["previews"][i];
      EXPECT_EQ(preview["cameraId"], c.body["cameraIds"][i]);
      EXPECT_EQ(preview["isPrimary"], preview["cameraId"] == c.wantPrimary);
      EXPECT_EQ(preview["webrtc"], "/webrtc.html?src=" + preview["cameraId"].get<std::string>());
      // Only RTSP cameras get webrtcMain, so cam_w in the last case has none.
      EXPECT_EQ(preview.contains("webrtcMain"), preview["type"] == "rtsp");
    }
    ++stations;
    // In the database as in memory, at the end of the list.
    const auto rows = storedStations();
    ASSERT_EQ(rows.size(), stations);
    EXPECT_EQ(rows.back().id, id);
    EXPECT_EQ(rows.back().primaryCameraId, c.wantPrimary);
    EXPECT_EQ(rows.back().employee, c.wantEmployee);
    EXPECT_FALSE(rows.back().isActive);
    // Previews are built for the reply and not kept on the stored station.
    EXPECT_TRUE(stationNow(id)->previews.empty());
  }
}

TEST_F(StationSave, RefusalsComeInTheirOrderAndChangeNothing) {
  put({}, {MakeStation("loc_1", {"cam_1"})});
  struct Case {
    std::string name;
    Json body;
    std::string wantCode;
    std::string wantMessage;
  };
  // The cases show the order of checks. A missing name is reported before a duplicate camera.
  // Unknown cameras are listed together, separated by ", ". A sound given as a path is not found.
  // An overlong sound name is quoted by its first 80 characters plus "...(truncated)".
  const Case cases[] = {
      {"an id no station has", {{"id", "loc_nope"}, {"name", "X"}, {"cameraIds", {"cam_1"}}}, "LOCATION_NOT_FOUND",
       "Request location not found. Gợi ý: Please check the location ID or create a new one if needed."},
      {"an unknown key", {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"bogus", 1}}, "ERROR",
       "json: unknown field \"bogus\""},
      {"no name before a camera twice", {{"name", ""}, {"cameraIds", {"cam_1", "cam_1"}}}, "LOCATION_NAME_REQUIRED",
       ""},
      {"no cameras", {{"name", "X"}, {"cameraIds", Json::array()}}, "LOCATION_CAMERAS_REQUIRED", ""},
      {"a camera twice", {{"name", "X"}, {"cameraIds", {"cam_1", "", "", "cam_1"}}}, "LOCATION_CAMERAS_DUPLICATE", ""},
      {"unknown cameras", {{"name", "X"}, {"cameraIds", {"cam_1", "cam_x", "cam_y"}}}, "CAMERA_NOT_FOUND",
       "Camera cam_x, cam_y does not exist in the system. Gợi ý: Please check the camera list or add a new one."},
      {"a staff member the cloud does not know", {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"employee", "staff_nope"}},
       "STAFF_INVALID", ""},
      {"a start sound that is not there", {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"startSound", "nope"}}, "ERROR",
       "Âm thanh bắt đầu không tồn tại trong hệ thống: nope"},
      {"a sound named by a path", {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"startSound", "../tools/start_chime"}},
       "ERROR", "Âm thanh bắt đầu không tồn tại trong hệ thống: ../tools/start_chime"},
      {"an end sound that is not there",
       {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"startSound", "start_chime"}, {"endSound", "nope"}}, "ERROR",
       "Âm thanh kết thúc không tồn tại trong hệ thống: nope"},
      {"an overlong sound, quoted short", {{"name", "X"}, {"cameraIds", {"cam_1"}}, {"startSound", std::string(70'000, 's')}},
       "ERROR", "Âm thanh bắt đầu không tồn tại trong hệ thống: " + std::string(80, 's') + "...(truncated)"},
  };
  const auto rowsBefore = storedStations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = save(c.body, "?lang=en");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.code(), c.wantCode);
    // An empty expected message means only the code is compared.
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(reply.message(), c.wantMessage);
    }
    EXPECT_EQ(snapshot().Locations.size(), 1u);
    EXPECT_EQ(storedStations().size(), rowsBefore.size());
  }
  // One lookup for staff_nope, made by its own case. No other case sends that staff member.
  EXPECT_TRUE(cloud().Requests("/api/packing-staff/staff_nope").size() == 1);

  // Sounds that exist pass; a staff member of the cloud is looked up.
  const std::string staff = createStaff("Lan");
  const Reply saved = save({{"id", "loc_1"}, {"name", "Renamed"}, {"startSound", "start_chime"},
                            {"endSound", "end_bell"}, {"employee", staff}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.data()["cameraIds"], Json::array({"cam_1"}));  // keys left out keep their values
  EXPECT_EQ(storedStations().front().employee, staff);

  // A database that refuses the row answers 500; memory keeps the change
  // for the next write of the whole configuration.
  failWrites("locations", "disk is full");
  // The failed write returns the database's own text as the message.
  const Reply failed = save({{"id", "loc_1"}, {"name", "Kept in memory"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message(), "disk is full");
  EXPECT_EQ(stationNow("loc_1")->name, "Kept in memory");
  // The database row keeps the previous successful save's name, while memory holds the new one.
  EXPECT_EQ(storedStations().front().name, "Renamed");
}

TEST_F(StationSave, AnActiveStationKeepsItsRecordingSetAndItsScannerFollows) {
  fakes::PtyScanner first(portsDir() / "scanner-1");
  fakes::PtyScanner second(portsDir() / "scanner-2");
  ASSERT_TRUE(first.ok() && second.ok());
  // The active loc_a uses cam_2 as its QR camera and cam_1 as its sound source. loc_i is inactive,
  // for the sound-source check at the end.
  models::Location active = MakeStation("loc_a", {"cam_1", "cam_2"}, true);
  active.qrcodeCameraId = "cam_2";
  active.audioSourceId = "cam_1";
  active.barcodeDeviceId = first.port();
  put({}, {active, MakeStation("loc_i", {"cam_3"})});
  // Held as the activation holds it.
  barcode::StartListening("loc:loc_a", first.port());
  // The port must be held before the saves, so the handover below can be seen.
  ASSERT_TRUE(scannerReaches(first, 5s));

  struct Case {
    std::string name;
    Json body;
    std::string wantCode;  // "" when accepted
  };
  // While active, the name and the staff member may change. The camera list, even only reordered,
  // the QR camera and the sound source are denied.
  const Case cases[] = {
      {"the name", {{"id", "loc_a"}, {"name", "Renamed"}}, ""},
      {"the staff member removed without a cloud call", {{"id", "loc_a"}, {"employee", ""}}, ""},
      {"the same cameras in another order", {{"id", "loc_a"}, {"cameraIds", {"cam_2", "cam_1"}}},
       "LOCATION_ACTIVE_CHANGE_DENIED"},
      {"another QR camera", {{"id", "loc_a"}, {"qrcodeCameraId", "cam_1"}}, "LOCATION_ACTIVE_CHANGE_DENIED"},
      {"another sound source", {{"id", "loc_a"}, {"audioSourceId", "cam_2"}}, "LOCATION_ACTIVE_CHANGE_DENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = save(c.body);
    EXPECT_EQ(reply.code(), c.wantCode.empty() ? "SUCCESS" : c.wantCode);
  }
  // Clearing the staff member makes no cloud call, and no case here calls the staff route at all.
  for (const auto& request : cloud().Requests()) EXPECT_FALSE(request.path.starts_with("/api/packing-staff")) << request.path;
  EXPECT_EQ(stationNow("loc_a")->cameraIds, (std::vector<std::string>{"cam_1", "cam_2"}));
  EXPECT_TRUE(stationNow("loc_a")->isActive);

  // A new scanner takes over at once, the old port closes.
  ASSERT_EQ(save({{"id", "loc_a"}, {"barcodeDeviceId", second.port()}}).status, 200);
  // The save alone moves the scanner to the second port, with no new activation.
  EXPECT_TRUE(scannerReaches(second, 5s));
  EXPECT_FALSE(scannerReaches(first, 300ms));
  // Releases the handed-over port under the same key it was opened with.
  barcode::StopListening("loc:loc_a", second.port());

  // An inactive station's sound source changes only while none of its
  // cameras captures.
  capture_->markCapturing("cam_3");
  // cam_3 captures, so changing loc_i's sound source is refused with a message naming cam_3.
  const Reply refused = save({{"id", "loc_i"}, {"audioSourceId", "cam_3"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message(), "Không thể thay đổi nguồn âm thanh khi camera cam_3 đang hoạt động");
  // A save that leaves the source as it was passes, even while the camera captures.
  EXPECT_EQ(save({{"id", "loc_i"}, {"name", "Same source"}}).status, 200);
  ASSERT_TRUE(capture_->stop("cam_3"));
  EXPECT_EQ(save({{"id", "loc_i"}, {"audioSourceId", "cam_3"}}).status, 200);
}

// A save waiting for the cloud does not hold the store. After the lookup, the checks run again
// against what the store now holds.
TEST_F(StationSave, TheStaffLookUpLeavesTheStoreFreeAndTheChecksRunAgainAfterIt) {
  holdStaffLookups();
  auto pending = std::async(std::launch::async, [&] {
    return save({{"name", "Slow cloud"}, {"cameraIds", {"cam_3"}}, {"employee", "staff_slow"}});
  });
  ASSERT_TRUE(cloud().WaitForRequests("/api/packing-staff/staff_slow", 1, 5s));
  // While the cloud thinks, the store serves others, who may change it.
  EXPECT_EQ(get("/api/location/list").status, 200);
  // cam_3 is deleted while the save waits, and the save is still pending afterwards.
  EXPECT_EQ(get("/api/camera/delete?id=cam_3").status, 200);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  openStaffLookups();
  const Reply refused = pending.get();
  // The checks run again after the lookup, find cam_3 gone and store nothing.
  EXPECT_EQ(refused.code(), "CAMERA_NOT_FOUND");
  EXPECT_TRUE(snapshot().Locations.empty());

  // The same wait without a change in between stores the station, with the
  // staff member looked up once.
  holdStaffLookups();
  // This time nothing changes in between, so the save stores the station.
  pending = std::async(std::launch::async, [&] {
    return save({{"name", "Slow cloud"}, {"cameraIds", {"cam_1"}}, {"employee", "staff_slow"}});
  });
  ASSERT_TRUE(cloud().WaitForRequests("/api/packing-staff/staff_slow", 2, 5s));
  EXPECT_EQ(get("/api/location/list").status, 200);
  openStaffLookups();
  const Reply saved = pending.get();
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.data()["employee"], "staff_slow");
  // Two lookups over both saves: one each, none repeated by the checks run after the lookup.
  EXPECT_EQ(cloud().Requests("/api/packing-staff/staff_slow").size(), 2u);
}

// Eight creates run at once. Each must get its own id and its own sortOrder, and all eight must be
// stored.
TEST_F(StationSave, SavesAtOnceNeverShareANewId) {
  constexpr int kSaves = 8;
  std::vector<std::future<Reply>> pending;
  for (int i = 0; i < kSaves; ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] {
      return save({{"name", "Station " + std::to_string(i)}, {"cameraIds", {"cam_1"}}});
    }));
  }
  std::set<std::string> ids;
  std::set<int64_t> places;
  for (auto& reply : pending) {
    const Reply saved = reply.get();
    ASSERT_EQ(saved.status, 200) << saved.body;
    ids.insert(saved.data()["id"].get<std::string>());
    places.insert(saved.data()["sortOrder"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSaves));
  EXPECT_EQ(places.size(), static_cast<size_t>(kSaves));
  EXPECT_EQ(storedStations().size(), static_cast<size_t>(kSaves));
}

}  // namespace
}  // namespace cameratest
