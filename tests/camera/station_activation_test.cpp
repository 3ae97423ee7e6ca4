// Station activation and deactivation: the checks in their order, the
// scanner and cameras a station holds while active, the stop and staff
// commands of the activation route, the sound-source warnings, a failed
// bring-up, and one station's activation and deactivation meeting.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "api/json.h"
#include "fakes/stand_ins.h"
#include "jobs/recording_events.h"
#include "station_world.h"
#include "store/webcam_engine.h"
#include "support/wait.h"
#include "webcam/engine.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;
using api::Json;
using Clock = std::chrono::steady_clock;

// Every test starts from four seeded cameras: cam_1 named Front, cam_2 named Side, the RTSP camera
// cam_q and the webcam cam_w. Stations are added per test with put. The names matter, because
// refusals and sound warnings quote a camera by its name.
class StationActivation : public StationRoutesTest {
 protected:
  StationActivation() {
    models::Camera front = MakeCamera("cam_1", "rtsp://127.0.0.1:9/front");
    front.name = "Front";
    models::Camera side = MakeCamera("cam_2", "rtsp://127.0.0.1:9/side");
    side.name = "Side";
    seed({front, side, MakeCamera("cam_q", "rtsp://127.0.0.1:9/q"), MakeCamera("cam_w", "video=Desk Cam", "webcam")});
  }

  // The query string carries options such as "?lang=en". Tests pass it where they match a
  // refusal's message text, and leave it off where only the code or the data is compared.
  Reply activate(const Json& body, const std::string& query = "") {
    return post("/api/location/active" + query, api::EncodeJSON(body));
  }
  // Only the id is sent, and the route answers in the same form whether or not a station has that
  // id, as the first test's last lines show.
  Reply deactivate(const std::string& id) { return post("/api/location/inactive", api::EncodeJSON(Json{{"id", id}})); }

  // Starts a running event of the camera at the station; its proof id.
  std::string startEvent(const std::string& stationID, const std::string& cameraID) {
    // The counter is static, so it is shared by every test in the process. Proof ids therefore
    // never repeat, even for one station: "pv_loc_a_1", then "pv_loc_a_2".
    static std::atomic<int> sequence{0};
    const std::string proofID = "pv_" + stationID + "_" + std::to_string(++sequence);
    // The fake capture is told the camera runs before the event starts, so the event begins on a
    // camera reported as capturing.
    capture_->markCapturing(cameraID);
    // A failed start is recorded by EXPECT_TRUE, yet the id is still returned. The calling test
    // then goes on and fails later when it waits for a cut that never comes. The recording file is
    // named after the proof id, under the test's temporary root.
    EXPECT_TRUE(jobs::StartRecordEvent({.locationID = stationID,
                                        .cameraID = cameraID,
                                        .proofID = proofID,
                                        .code = "ORD-1",
                                        .videoType = "packing",
                                        .unixNano = 1,
                                        .filePath = (root_.path() / (proofID + ".mp4")).string()}));
    return proofID;
  }

  // The whole stop list is searched, so a camera stopped at any earlier point of the same test
  // counts as stopped.
  bool stopped(const std::string& cameraID) {
    const auto stops = capture_->stops();
    return std::find(stops.begin(), stops.end(), cameraID) != stops.end();
  }
};

// One full cycle. Activation opens the scanner port, starts the station's two cameras and its QR
// camera, and announces the station. Deactivation cuts the running event, releases the port and
// lets the cameras stop.
TEST_F(StationActivation, AnActiveStationHoldsItsScannerAndCamerasUntilDeactivated) {
  fakes::PtyScanner scanner(portsDir() / "scanner-1");
  ASSERT_TRUE(scanner.ok());
  models::Location station = MakeStation("loc_a", {"cam_1", "cam_2"});
  station.qrcodeCameraId = "cam_q";
  station.barcodeDeviceId = scanner.port();
  station.employee = createStaff("Mai");
  put({}, {station});
  // The maxCameraUptime of 90 reappears in every start mode as ":90". With both post-record times
  // at zero, the cut awaited after deactivation has no extra time to pass.
  changeSettings([](models::AppSettings& s) {
    s.maxCameraUptime = 90;
    s.postRecord = 0;
    s.stopPostRecord = 0;
  });

  // Any text after a colon is carried along in the reply.
  const Reply reply = activate({{"id", "loc_a:board"}});
  // The text after the colon, ":board", comes back in the reply's id, while the station that is
  // activated is loc_a.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.data(), (Json{{"id", "loc_a:board"}, {"isActive", true}, {"audioWarning", ""}}));
  EXPECT_TRUE(stationNow("loc_a")->isActive);
  EXPECT_TRUE(storedStations().front().isActive);
  // Only the two recording cameras go through the checks, in the station's order. The QR camera
  // cam_q is started below without being checked.
  EXPECT_EQ(capture_->checked(), (std::vector<std::string>{"cam_1", "cam_2"}));
  // The checks' findings travel with the recording cameras' starts.
  const auto starts = capture_->starts();
  // Three starts: cam_1, cam_2 and cam_q. The QR camera gets mode "qr:90" with no codec and width
  // 0. The recording cameras get "record:90", h264 and width 1280, as the checks found. None of
  // the starts is marked manual.
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) {
    SCOPED_TRACE(start.cameraID);
    const bool qr = start.cameraID == "cam_q";
    EXPECT_EQ(start.modes, (std::vector<std::string>{qr ? "qr:90" : "record:90"}));
    EXPECT_EQ(start.codec, qr ? "" : "h264");
    EXPECT_EQ(start.width, qr ? 0 : 1280);
    EXPECT_FALSE(start.manual);
  }
  // The scanner answering within 5s shows the station opened its port.
  EXPECT_TRUE(scannerReaches(scanner, 5s));
  const ws::Message on = messageWith("location/status", "locationId", "loc_a");
  EXPECT_EQ(on.value["isActive"], true);
  // An activation through this route is announced with the reason "manual".
  EXPECT_EQ(on.value["reason"], "manual");

  // The running event on cam_1 gives the deactivation something to cut; cuts_->waitFor(proofID)
  // below confirms that it did.
  const std::string proofID = startEvent("loc_a", "cam_1");
  const Reply off = deactivate("loc_a");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.data(), (Json{{"id", "loc_a"}, {"isActive", false}}));
  EXPECT_FALSE(stationNow("loc_a")->isActive);
  EXPECT_FALSE(storedStations().front().isActive);
  EXPECT_TRUE(cuts_->waitFor(proofID));
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_a").value["isActive"], false);
  // Within 300ms the scanner no longer reaches anyone, so the port was released with the
  // deactivation.
  EXPECT_FALSE(scannerReaches(scanner, 300ms));
  // The cameras no active station needs stop a little later.
  EXPECT_TRUE(testsupport::Eventually([&] { return stopped("cam_1") && stopped("cam_2") && stopped("cam_q"); }, 5s));

  // A station no one has is deactivated all the same, and told.
  EXPECT_EQ(deactivate("loc_nope").data(), (Json{{"id", "loc_nope"}, {"isActive", false}}));
  // The status broadcast goes out for an id no station has, just as for a real one.
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_nope").value["isActive"], false);
}

// Each refusal leaves every station inactive and starts no camera. Stations are built so that
// exactly one check fails for each.
TEST_F(StationActivation, ChecksRefuseInTheirOrderAndLeaveEverythingAsItWas) {
  models::Location empty = MakeStation("loc_empty", {});
  models::Location gone = MakeStation("loc_gone", {"cam_1", "cam_gone"});
  gone.employee = "staff_nope";
  models::Location unknownStaff = MakeStation("loc_staff", {"cam_1"});
  unknownStaff.employee = "staff_nope";
  put({}, {empty, gone, unknownStaff, MakeStation("loc_side", {"cam_1", "cam_2"}), MakeStation("loc_one", {"cam_1"})});
  // Only cam_2 goes offline. loc_side is refused by that camera's name, Side, while loc_one's
  // single cam_1 passes, leaving the unknown key as its only fault.
  capture_->markOffline("cam_2");

  struct Case {
    std::string name;
    Json body;
    std::string wantCode;
    std::vector<std::string> wantInMessage;
  };
  // Only the upper-case MWSTOP and the full scan codes of the next test act as commands. The
  // lower-case "mwstop" and "MW.EMPLOYEE.7" are looked up as plain station ids and not found.
  const Case cases[] = {
      {"an unknown station", {{"id", "loc_nope"}}, "LOCATION_NOT_FOUND", {}},
      {"a stop code in lower case is a station id", {{"id", "mwstop"}}, "LOCATION_NOT_FOUND", {}},
      {"a scan-path code is a station id", {{"id", "MW.EMPLOYEE.7"}}, "LOCATION_NOT_FOUND", {}},
      {"no cameras", {{"id", "loc_empty"}}, "LOCATION_NO_CAMERAS", {}},
      {"a camera deleted, before any cloud call", {{"id", "loc_gone"}}, "CAMERA_NOT_FOUND", {"cam_gone"}},
      {"a staff member the cloud does not know", {{"id", "loc_staff"}}, "STAFF_INVALID", {"staff_nope"}},
      {"an offline camera, by its name", {{"id", "loc_side"}}, "CAMERA_OFFLINE", {"Side"}},
      {"an unknown key", {{"id", "loc_one"}, {"why", 1}}, "ERROR", {"json: unknown field \"why\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = activate(c.body, "?lang=en");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.code(), c.wantCode);
    for (const std::string& part : c.wantInMessage) EXPECT_NE(reply.message().find(part), std::string::npos) << reply.message();
  }
  // Exactly one staff lookup is made, by loc_staff. loc_gone was refused before any cloud call.
  EXPECT_TRUE(cloud().Requests("/api/packing-staff/staff_nope").size() == 1);
  EXPECT_TRUE(capture_->starts().empty());
  for (const auto& station : snapshot().Locations) EXPECT_FALSE(station.isActive) << station.id;

  // A webcam of the worker engine is left to the bring-up, unchecked.
  store::setConfiguredWebcamEngine(store::kWebcamEngineWebview2);
  // With the webview2 engine configured, the webcam station is activated without cam_w being added
  // to the checked list.
  put({}, {MakeStation("loc_web", {"cam_w"})});
  const size_t checkedBefore = capture_->checked().size();
  EXPECT_EQ(activate({{"id", "loc_web"}}).status, 200);
  EXPECT_EQ(capture_->checked().size(), checkedBefore);
  // The engine is a store-wide setting, so it is set back here for later tests. The EXPECTs above
  // never return early, so this line always runs.
  store::setConfiguredWebcamEngine(store::kWebcamEngineFFmpeg);
}

// The storage disk takes a station with 1 GiB free; a disk with no byte
// free is full, while a disk that cannot be asked does not hold the station
// back.
TEST_F(StationActivation, TheStorageDisksFreeSpaceDecidesAndAFailedQueryIsNoFullDisk) {
  // A 1 GiB disk minimum means 1073741824 bytes, shown as 1024MB. One byte less is shown as
  // 1023MB, so the MB figure is rounded down.
  put({}, {MakeStation("loc_one", {"cam_1"})});
  struct Case {
    std::string name;
    std::optional<uint64_t> freeBytes;
    int wantStatus;
    std::string wantMessage;  // of a refusal
  };
  // A disk that cannot be asked (nullopt) is let through. Zero free bytes is refused. Exactly 1
  // GiB passes, so the minimum itself is enough.
  const Case cases[] = {
      {"a disk that cannot be asked", std::nullopt, 200, ""},
      {"no byte free", 0, 400, "Available 0MB / Minimum required 1024MB"},
      {"one byte short of 1 GiB free", 1073741823, 400, "Available 1023MB / Minimum required 1024MB"},
      {"exactly 1 GiB free", 1073741824, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freeBytes_->Set(c.freeBytes);
    (void)deactivate("loc_one");
    // The deactivation's reply is ignored, since the station may already be inactive. Counting
    // starts afterwards shows that a refused activation starts nothing.
    const size_t startsBefore = capture_->starts().size();
    const Reply reply = activate({{"id", "loc_one"}}, "?lang=en");
    EXPECT_EQ(reply.status, c.wantStatus);
    // Accepted cases check only the status. Their active flag is cleared by the next case's
    // deactivation.
    if (c.wantStatus == 200) continue;
    EXPECT_EQ(reply.code(), "DISK_SPACE_LOW");
    EXPECT_NE(reply.message().find(c.wantMessage), std::string::npos) << reply.message();
    EXPECT_FALSE(stationNow("loc_one")->isActive);
    EXPECT_EQ(capture_->starts().size(), startsBefore);
  }
}

// Stop and staff commands arrive as the id of the activation route. A target station follows a
// colon or comes in a "locationId" field.
TEST_F(StationActivation, StopAndStaffCodesReachTheirStations) {
  const std::string staff = createStaff("Mai");
  // The third argument makes loc_a and loc_b active, while loc_c stays inactive.
  put({}, {MakeStation("loc_a", {"cam_1"}, true), MakeStation("loc_b", {"cam_2"}, true),
           MakeStation("loc_c", {"cam_q"})});
  // The two post-record times differ so the check below can tell which one the stop uses: 20, not
  // 3.
  changeSettings([](models::AppSettings& s) {
    s.postRecord = 3;
    s.stopPostRecord = 20;
  });

  // Every active station, or the one named after the colon, active or not.
  const std::string a = startEvent("loc_a", "cam_1");
  const std::string b = startEvent("loc_b", "cam_2");
  const std::string c = startEvent("loc_c", "cam_q");
  // Taken after all three events start, so each cut's time is measured from just before the stop
  // request.
  const auto stoppedAt = Clock::now();
  // With no target, MWSTOP stops each active station, which is two here. loc_c's event keeps
  // running.
  EXPECT_EQ(activate({{"id", "MWSTOP"}}).data(), (Json{{"stoppedCount", 2}}));
  for (const std::string& proof : {a, b}) {
    auto cut = cuts_->waitFor(proof);
    // The 5ms slack absorbs timer rounding around the 20 scaled seconds.
    ASSERT_TRUE(cut) << proof;
    // The stop's own post-record time (20 scaled seconds) passes first.
    EXPECT_GE(cut->at - stoppedAt, 20 * kScaledSecond - 5ms);
  }
  // loc_c is not active, so the untargeted stop left its event running through a 100ms wait.
  EXPECT_FALSE(cuts_->waitFor(c, 100ms));
  // Naming loc_c after the colon stops it even though it is inactive.
  EXPECT_EQ(activate({{"id", "MWSTOP:loc_c"}}).data(), (Json{{"stoppedCount", 1}}));
  EXPECT_TRUE(cuts_->waitFor(c));
  // The body's "locationId" picks the station. An unknown one stops nothing and still answers 200
  // with a count of 0.
  EXPECT_EQ(activate({{"id", "STOP"}, {"locationId", "loc_nope"}}).data(), (Json{{"stoppedCount", 0}}));
  // Stations without events count all the same; the flags stay.
  EXPECT_EQ(activate({{"id", "MW.RECORD.STOP"}}).data(), (Json{{"stoppedCount", 2}}));
  // Stop commands leave the active flags untouched.
  EXPECT_TRUE(stationNow("loc_a")->isActive);

  struct StaffCase {
    Json body;
    Json wantData;
    std::vector<std::string> wantEmployees;  // loc_a, loc_b, loc_c
  };
  // Without a target, only the active loc_a and loc_b take the staff member (count 2), and loc_c
  // stays empty. ":loc_c" sets loc_c alone. An unknown locationId changes nothing, with a count of
  // 0.
  const StaffCase staffCases[] = {
      {{{"id", "MW.RECORD.STAFF." + staff}},
       {{"employee", staff}, {"employeeName", "Mai"}, {"updatedCount", 2}},
       {staff, staff, ""}},
      {{{"id", "MW.RECORD.STAFF." + staff + ":loc_c"}},
       {{"employee", staff}, {"employeeName", "Mai"}, {"updatedCount", 1}},
       {staff, staff, staff}},
      {{{"id", "MW.RECORD.STAFF." + staff}, {"locationId", "loc_nope"}},
       {{"employee", staff}, {"employeeName", "Mai"}, {"updatedCount", 0}},
       {staff, staff, staff}},
  };
  for (const auto& sc : staffCases) {
    SCOPED_TRACE(sc.body.dump());
    const Reply reply = activate(sc.body);
    EXPECT_EQ(reply.data(), sc.wantData);
    // The check covers both the database rows and loc_c in memory, so each update must reach both.
    std::map<std::string, std::string> stored;
    for (const auto& row : storedStations()) stored[row.id] = row.employee;
    EXPECT_EQ(stored, (std::map<std::string, std::string>{
                          {"loc_a", sc.wantEmployees[0]}, {"loc_b", sc.wantEmployees[1]}, {"loc_c", sc.wantEmployees[2]}}));
    EXPECT_EQ(stationNow("loc_c")->employee, sc.wantEmployees[2]);
  }
  // An empty staff id after the prefix and an id the cloud does not know are both refused as
  // STAFF_INVALID.
  for (const std::string& refused : {std::string("MW.RECORD.STAFF."), std::string("MW.RECORD.STAFF.staff_nope")}) {
    const Reply reply = activate({{"id", refused}}, "?lang=en");
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.code(), "STAFF_INVALID") << refused;
  }
}

TEST_F(StationActivation, TheSoundSourceIsACameraOnlyWhenTheCameraTableHasIt) {
  fakes::InstallStandIn("pactl", root_.path() / "stand-ins");
  const std::filesystem::path sources = root_.path() / "sources.json";
  testsupport::WriteFile(sources, R"([
    {"index":0,"name":"hw:1,0","description":"USB Mic","properties":{"device.class":"sound"}},
    {"index":1,"name":"alsa_input.usb-desk-mic","description":"Desk Microphone","properties":{"device.class":"sound"}}
  ])");
  testsupport::ScopedEnv pactlSources("FAKE_PACTL_SOURCES", sources.string());
  // A 31-character camera id in the camera table, named Long, used by the length cases below.
  models::Camera longID = MakeCamera(std::string(31, 'c'), "rtsp://127.0.0.1:9/long");
  longID.name = "Long";
  put({longID}, {});

  struct Case {
    std::string source;
    std::string wantWarning;
  };
  // Sources found in the camera table warn that the camera, quoted by name, has no sound.
  // "audio=hw:1,0" and "Desk Microphone" match a pactl source and give no warning. Unknown ids of
  // up to 30 characters get the camera-source message, while an unknown 31-character one gets the
  // Microphone message.
  const Case cases[] = {
      {"", ""},
      {"cam_1", "Camera Front không có luồng âm thanh"},
      {std::string(31, 'c'), "Camera Long không có luồng âm thanh"},
      {"audio=hw:1,0", ""},
      {"Desk Microphone", ""},
      {"cam_missing", "Không tìm thấy Camera nguồn âm thanh ID: cam_missing"},
      {std::string(30, 'x'), "Không tìm thấy Camera nguồn âm thanh ID: " + std::string(30, 'x')},
      {std::string(31, 'x'), "Không tìm thấy Microphone: " + std::string(31, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    models::Location station = MakeStation("loc_s", {"cam_1"});
    station.audioSourceId = c.source;
    // Each case puts loc_s again with its own source before activating it. The warning never turns
    // the activation into a refusal.
    put({}, {station});
    const Reply reply = activate({{"id", "loc_s"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.data()["audioWarning"], c.wantWarning);
  }
}

// cam_2's start fails after others have started. Everything the activation itself started is
// rolled back, and nothing is announced.
TEST_F(StationActivation, AFailedBringUpUndoesWhatItDid) {
  fakes::PtyScanner scanner(portsDir() / "scanner-1");
  ASSERT_TRUE(scanner.ok());
  models::Location station = MakeStation("loc_f", {"cam_1", "cam_2"});
  station.qrcodeCameraId = "cam_q";
  station.barcodeDeviceId = scanner.port();
  put({}, {station});
  // Because cam_1 already captures before the activation, the rollback leaves it running.
  capture_->markCapturing("cam_1");  // by hand, before the activation
  // The failure text comes back unchanged as the 503 reply's message, under the code
  // WEBCAM_UNAVAILABLE.
  capture_->failStarts("cam_2", "device is busy");

  const Reply reply = activate({{"id", "loc_f"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.code(), "WEBCAM_UNAVAILABLE");
  EXPECT_EQ(reply.message(), "device is busy");
  EXPECT_FALSE(stationNow("loc_f")->isActive);
  EXPECT_FALSE(storedStations().front().isActive);
  // The cameras it started stop again at once; the one that ran before runs on.
  EXPECT_TRUE(stopped("cam_2"));
  // cam_q was started before cam_2 failed, so it is stopped as part of the undo.
  EXPECT_TRUE(stopped("cam_q"));
  EXPECT_FALSE(stopped("cam_1"));
  EXPECT_FALSE(scannerReaches(scanner, 300ms));
  // "<nothing>" is the type returned when no matching message arrives within 200ms. So a failed
  // activation broadcasts no status.
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_f", 200ms).type, "<nothing>");
}

// A deactivation sent while the activation of the same station is still running waits for it. The
// end state is therefore the deactivation's.
TEST_F(StationActivation, ADeactivationWaitsForTheActivationOfItsStation) {
  fakes::PtyScanner scanner(portsDir() / "scanner-1");
  ASSERT_TRUE(scanner.ok());
  models::Location station = MakeStation("loc_s", {"cam_1"});
  station.barcodeDeviceId = scanner.port();
  station.employee = "staff_gate";
  put({}, {station});

  // Holding the staff lookups keeps the activation stuck at its cloud check for staff_gate.
  holdStaffLookups();
  auto activation = std::async(std::launch::async, [&] { return activate({{"id", "loc_s"}}); });
  // Waiting until the lookup has reached the cloud ensures the deactivation starts while the
  // activation is mid-way.
  ASSERT_TRUE(cloud().WaitForRequests("/api/packing-staff/staff_gate", 1, 5s));
  auto deactivation = std::async(std::launch::async, [&] { return deactivate("loc_s"); });
  // The deactivation is on its way while the activation waits for the cloud;
  // it runs once the activation is done, not in the middle of it.
  std::this_thread::sleep_for(200ms);
  // The 200ms sleep gives the deactivation time to arrive and block before the cloud is released.
  openStaffLookups();
  EXPECT_EQ(activation.get().status, 200);
  EXPECT_EQ(deactivation.get().status, 200);
  // The last word was the deactivation's: flag, scanner and cameras agree.
  EXPECT_FALSE(stationNow("loc_s")->isActive);
  // Had the deactivation run in the middle of the activation, the activation would have left the
  // port open and the station active.
  EXPECT_FALSE(scannerReaches(scanner, 300ms));
  EXPECT_TRUE(testsupport::Eventually([&] { return stopped("cam_1"); }, 5s));
}

}  // namespace
}  // namespace cameratest
