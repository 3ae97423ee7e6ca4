// A station's cameras: the modes and audio each is started with, the
// stations a failed or timed-out camera takes out of service, and the
// cameras stopped once no active station needs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/hooks.h"
#include "db/db.h"
#include "jobs/recording_events.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/station_cameras.h"
#include "orchestrator_world.h"
#include "store/store.h"
#include "support/wait.h"

namespace orchestratortest {
namespace {

// Used as a microphone audio source; it is longer than any camera id here, and with the short
// "hw:1,0" case it shows that a name's length does not make it a microphone or a camera.
const std::string kMicrophone = "Microphone (USB Audio Device #2) 0x0001";  // longer than a camera id

std::map<std::string, CameraStandIn::Start> startsByCamera() {
  std::map<std::string, CameraStandIn::Start> byCamera;
  for (const auto& start : world().cameras().starts()) byCamera[start.cameraID] = start;
  return byCamera;
}

// The stops of the cameras whose ids begin with the prefix (earlier tests'
// checks may still stop theirs).
std::vector<std::string> stopsOf(const std::string& prefix) {
  std::vector<std::string> stops = world().cameras().stops();
  std::erase_if(stops, [&](const std::string& id) { return !id.starts_with(prefix); });
  return stops;
}

class StationCameras : public OrchestratorTest {};

// Table-driven: each case empties the store's stations and cameras, adds its own, sets
// maxCameraUptime, forgets earlier starts, brings up one station and then compares every start
// camera by camera.
TEST_F(StationCameras, EachCameraGetsItsModesForTheUptimeAndTheAudioTheActiveStationsAssign) {
  std::vector<models::Camera> cameras;
  // The same seven cameras are registered in every case; cam_missing, named by one case's station,
  // is never registered and so never starts.
  for (const char* id : {"cam_b1", "cam_b2", "cam_b3", "cam_b4", "cam_b5", "cam_b6", "cam_bq"}) {
    cameras.push_back(makeCamera(id));
  }
  // The parts of a start that are compared; a width or height of 0 and empty strings mean the
  // start was given none.
  struct Expected {
    std::vector<std::string> modes;
    std::string codec;
    int width = 0;
    int height = 0;
    std::string audioID;
    std::string audioType;
  };
  // Expects only the given modes, with no codec, size or audio.
  auto only = [](std::vector<std::string> modes) { return Expected{std::move(modes), "", 0, 0, "", ""}; };
  // bringUp is the station passed to EnsureLocationCamerasReady and withQR its QR flag; starts
  // lists every camera expected to start, and a start not listed fails the size check.
  struct Case {
    std::string name;
    int64_t uptime;
    std::vector<models::Location> stations;
    std::string bringUp;
    bool withQR;
    std::optional<orchestrator::ProbeResults> probes;
    std::map<std::string, Expected> starts;
  };
  // Builds a station with a QR camera and an audio source; an empty string leaves either unset.
  auto station = [](const std::string& id, std::vector<std::string> cams, const std::string& qr,
                    const std::string& audio, bool active = true) {
    models::Location s = makeStation(id, std::move(cams), active);
    s.qrcodeCameraId = qr;
    s.audioSourceId = audio;
    return s;
  };
  // The number in each mode string is the uptime setting: 120 gives "record:120:force", while 0,
  // below 1, gives "record:45:force". In the shared-microphone case only loc_b_other is brought
  // up, so cam_b4 is the only camera that starts.
  const Case cases[] = {
      {"QR camera among the cameras, uptime below 1 lasts 45 minutes",
       0,
       {station("loc_b", {"cam_b1", "cam_b2"}, "cam_b2", "")},
       "loc_b",
       true,
       std::nullopt,
       {{"cam_b1", only({"record:45:force"})}, {"cam_b2", only({"record:45:force", "qr:45:force"})}}},
      {"QR camera apart, with the QR flag",
       120,
       {station("loc_b", {"cam_b1"}, "cam_bq", "")},
       "loc_b",
       true,
       std::nullopt,
       {{"cam_b1", only({"record:120:force"})}, {"cam_bq", only({"qr:120:force"})}}},
      {"QR camera apart, without the QR flag",
       120,
       {station("loc_b", {"cam_b1", "cam_missing"}, "cam_bq", "")},
       "loc_b",
       false,
       std::nullopt,
       {{"cam_b1", only({"record:120:force"})}}},
      {"probe results give codec and size; unreadable numbers stay 0",
       60,
       {station("loc_b", {"cam_b1", "cam_b2", "cam_b3"}, "", "")},
       "loc_b",
       true,
       orchestrator::ProbeResults{{"cam_b1", "h264:1920x1080"}, {"cam_b2", "hevc"}, {"cam_b3", "h264:axb"}},
       {{"cam_b1", {{"record:60:force"}, "h264", 1920, 1080, "", ""}},
        {"cam_b2", {{"record:60:force"}, "hevc", 0, 0, "", ""}},
        {"cam_b3", {{"record:60:force"}, "h264", 0, 0, "", ""}}}},
      {"a camera id as audio source records its own stream's sound",
       60,
       {station("loc_b", {"cam_b1", "cam_b2"}, "", "cam_b2")},
       "loc_b",
       false,
       std::nullopt,
       {{"cam_b1", only({"record:60:force"})}, {"cam_b2", {{"record:60:force"}, "", 0, 0, "cam_b2", "micrortsp"}}}},
      {"one microphone for two stations: each station's first free camera",
       60,
       {station("loc_b", {"cam_b1", "cam_b2"}, "", kMicrophone), station("loc_b_other", {"cam_b4"}, "", kMicrophone)},
       "loc_b_other",
       false,
       std::nullopt,
       {{"cam_b4", {{"record:60:force"}, "", 0, 0, kMicrophone, "microphone"}}}},
      {"a short microphone name is no camera id",
       60,
       {station("loc_b", {"cam_b1"}, "", "hw:1,0")},
       "loc_b",
       false,
       std::nullopt,
       {{"cam_b1", {{"record:60:force"}, "", 0, 0, "hw:1,0", "microphone"}}}},
      {"a camera taken by another station's source passes the microphone on",
       60,
       {station("loc_b_src", {"cam_b5"}, "", "cam_b1"), station("loc_b", {"cam_b1", "cam_b6"}, "", kMicrophone)},
       "loc_b",
       false,
       std::nullopt,
       {{"cam_b1", {{"record:60:force"}, "", 0, 0, "cam_b1", "micrortsp"}},
        {"cam_b6", {{"record:60:force"}, "", 0, 0, kMicrophone, "microphone"}}}},
      {"a source that is no camera and no microphone records without sound",
       60,
       {station("loc_b", {"cam_b1"}, "", "cam_9"), station("loc_b_other", {"cam_b4"}, "", "Microphone (gone)")},
       "loc_b",
       false,
       std::nullopt,
       {{"cam_b1", only({"record:60:force"})}}},
      {"an inactive station starts nothing",
       60,
       {station("loc_b", {"cam_b1"}, "", "", false)},
       "loc_b",
       true,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying both lists first keeps an earlier case's stations from claiming cameras or audio
    // sources in this one.
    store::Update([&](store::Config& config) {
      config.Locations.clear();
      config.Cameras.clear();
    });
    add(cameras, c.stations);
    changeSettings([&](models::AppSettings& s) { s.maxCameraUptime = c.uptime; });
    // Forgets the previous case's starts so startsByCamera sees only this case's.
    w.cameras().clear();
    // Bringing up must succeed even when a station names an unregistered camera or is inactive.
    ASSERT_TRUE(orchestrator::EnsureLocationCamerasReady(c.bringUp, c.withQR, c.probes));
    const auto starts = startsByCamera();
    // Catches extra starts, such as an apart QR camera started without the QR flag.
    EXPECT_EQ(starts.size(), c.starts.size());
    for (const auto& [cameraID, want] : c.starts) {
      SCOPED_TRACE(cameraID);
      // A failed ASSERT returns from the whole test body, so the remaining cases are not run.
      ASSERT_TRUE(starts.contains(cameraID));
      const auto& got = starts.at(cameraID);
      EXPECT_EQ(got.modes, want.modes);
      EXPECT_EQ(got.codec, want.codec);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.audioID, want.audioID);
      EXPECT_EQ(got.audioType, want.audioType);
    }
  }

  // The settings write renews the modes without the QR mode.
  add({}, {station("loc_b_set", {"cam_b1"}, "cam_bq", "")});
  // The last case's stations stay in the store; only loc_b_set is brought up, and its result is
  // ignored because only the starts are checked.
  w.cameras().clear();
  (void)orchestrator::EnsureLocationCamerasReady("loc_b_set", false);
  // Only cam_b1 starts; without the QR flag the apart QR camera cam_bq is not started.
  EXPECT_EQ(startsByCamera().size(), 1u);
}

// Two of the three cameras fail to start, yet the call returns an error only after trying all of
// them.
TEST_F(StationCameras, AFailedStartIsReportedAfterEveryCameraWasTried) {
  add({makeCamera("cam_x1"), makeCamera("cam_x2"), makeCamera("cam_x3")},
      {makeStation("loc_x", {"cam_x1", "cam_x2", "cam_x3"})});
  // Each start of this camera now fails with the given message.
  w.cameras().failStarts("cam_x1", "webview2 webcam worker is not available");
  w.cameras().failStarts("cam_x2", "second failure");
  auto result = orchestrator::EnsureLocationCamerasReady("loc_x", true);
  ASSERT_FALSE(result);
  // The first failure in the station's camera order is reported, not the second.
  EXPECT_EQ(result.error().message(), "webview2 webcam worker is not available");
  // Failed starts are recorded too, so three starts show that cam_x3 was still tried after two
  // failures.
  EXPECT_EQ(startsByCamera().size(), 3u);
}

// cam_shared records at loc_f1 and loc_f2 and is loc_f3's QR camera, while loc_f4 is already
// inactive. A failure takes out only the recording stations; a timeout also takes out loc_f3.
TEST_F(StationCameras, AFailedCameraTakesOutTheStationsThatRecordWithItAndATimeoutAlsoThoseReadingCodes) {
  models::Location reader = makeStation("loc_f3", {"cam_f3"});
  reader.qrcodeCameraId = "cam_shared";
  add({makeCamera("cam_shared"), makeCamera("cam_f3")},
      {makeStation("loc_f1", {"cam_shared"}), makeStation("loc_f2", {"cam_f3", "cam_shared"}), reader,
       makeStation("loc_f4", {"cam_shared"}, false)});
  // A recording running on cam_shared, so the failure must also cut it.
  const auto running = jobs::StartRecordEvent({.locationID = "loc_f1",
                                               .cameraID = "cam_shared",
                                               .proofID = "pv_failed_cam",
                                               .maxMinutes = 30,
                                               .code = "ORD-F",
                                               .videoType = "packing",
                                               .filePath = "/clips/pv_failed_cam.mp4"});
  ASSERT_TRUE(running);

  // The hook is set when the fixture starts; the check keeps the call below from running on an
  // empty function object.
  ASSERT_TRUE(capture::CameraFailureHook);
  capture::CameraFailureHook("cam_shared", "ffmpeg_exit", "ffmpeg -i rtsp://cam/1", "Connection refused");
  for (const char* loc : {"loc_f1", "loc_f2"}) {
    SCOPED_TRACE(loc);
    EXPECT_FALSE(stationNow(loc)->isActive);
    // The status must match exactly, including the failure reason and the ffmpeg command and error
    // passed to the hook.
    ws::Message status = messageWith("location/status", "locationId", loc);
    EXPECT_EQ(status.value, (api::Json{{"locationId", loc},
                                       {"isActive", false},
                                       {"reason", "ffmpeg_exit"},
                                       {"ffmpegCmd", "ffmpeg -i rtsp://cam/1"},
                                       {"ffmpegErr", "Connection refused"}}));
  }
  // Reading codes with the camera alone does not count for a failure.
  EXPECT_TRUE(stationNow("loc_f3")->isActive);
  // The running recording is cut under its proof id.
  EXPECT_TRUE(w.cuts().waitFor("pv_failed_cam"));
  // The stored copy is checked as well as the station in memory.
  auto stored = db::GetAllLocations();
  ASSERT_TRUE(stored);
  for (const auto& station : *stored) {
    if (station.id == "loc_f1") {
      EXPECT_FALSE(station.isActive);
    }
  }

  ASSERT_TRUE(capture::CameraTimeoutHook);
  // A timeout on the same camera now also takes out loc_f3, the station that only reads codes with
  // it.
  capture::CameraTimeoutHook("cam_shared");
  EXPECT_FALSE(stationNow("loc_f3")->isActive);
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_f3").value["reason"], "timeout");
}

// Deactivating loc_g1 stops only cameras no active station needs, and only after at least five
// seconds; a later check with a caller delay of 10 waits 5 + 10 = 15 seconds.
TEST_F(StationCameras, AStationGivenUpStopsAfterAMomentTheCamerasNoActiveStationNeeds) {
  models::Location given = makeStation("loc_g1", {"cam_g1", "cam_g2", "cam_g3"});
  given.qrcodeCameraId = "cam_gq";
  models::Location reading = makeStation("loc_g3", {"cam_g4"});
  reading.qrcodeCameraId = "cam_g3";
  add({makeCamera("cam_g1"), makeCamera("cam_g2"), makeCamera("cam_g3"), makeCamera("cam_g4"), makeCamera("cam_gq"),
       makeCamera("cam_gm")},
      {given, makeStation("loc_g2", {"cam_g2"}), reading});
  // A camera started by hand is never stopped as an orphan.
  w.cameras().markManual("cam_g1");

  // Taken before deactivating, so the delay before the first stop can be measured.
  const auto deactivatedAt = Clock::now();
  orchestrator::DeactivateLocationInternal("loc_g1", "Camera deleted (force)", "", "");
  EXPECT_FALSE(stationNow("loc_g1")->isActive);
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_g1").value["reason"], "Camera deleted (force)");
  // Right after deactivation nothing has been stopped yet.
  EXPECT_TRUE(stopsOf("cam_g").empty());
  ASSERT_TRUE(testsupport::Eventually([&] { return !stopsOf("cam_g").empty(); }, 2s));
  EXPECT_GE(Clock::now() - deactivatedAt, 5 * kSecond);
  // Lets any further stops arrive, so an extra stop would show in the exact list check.
  std::this_thread::sleep_for(100ms);
  // cam_g1 was started by hand, cam_g2 records at loc_g2 and cam_g3 reads
  // codes at loc_g3; the station's own QR camera is stopped too.
  EXPECT_EQ(stopsOf("cam_g"), (std::vector<std::string>{"cam_gq"}));

  // The caller's delay comes on top of the moment.
  store::Update([&](store::Config& config) {
    for (auto& station : config.Locations) {
      // Changed in the store directly, so no deactivation runs and the check below is called by
      // hand.
      if (station.id == "loc_g2") station.isActive = false;
    }
  });
  // Forgets cam_gq's stop so only the next check's stops are compared.
  w.cameras().clear();
  const auto checkedAt = Clock::now();
  orchestrator::CheckAndStopOrphanedCameras("loc_g2", 10);
  ASSERT_TRUE(testsupport::Eventually([&] { return !stopsOf("cam_g").empty(); }, 2s));
  EXPECT_GE(Clock::now() - checkedAt, 15 * kSecond);
  // cam_g2 is now orphaned; cam_g1 is still manual, and cam_g3 and cam_g4 are still needed by
  // loc_g3.
  EXPECT_EQ(stopsOf("cam_g"), (std::vector<std::string>{"cam_g2"}));
}

}  // namespace
}  // namespace orchestratortest
