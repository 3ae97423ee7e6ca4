// Recording by hand at a station, the capture of single cameras by hand, and
// the lists of what captures and of every event job.

#include <gtest/gtest.h>

#include <algorithm>

#include "api/json.h"
#include "capture/recorder.h"
#include "fakes/rtsp_source.h"
#include "jobs/event_jobs.h"
#include "jobs/recording_events.h"
#include "station_world.h"
#include "support/wait.h"
#include "video/seams.h"

namespace cameratest {
namespace {

using namespace std::chrono_literals;
using api::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProofVideos = "/api/proof-videos";

class ManualRecording : public StationRoutesTest {
 protected:
  // All five cameras belong to the active station loc_r, while loc_i holds cam_1 but is inactive.
  // cam_1 to cam_3 capture, cam_5 captures unhealthily and cam_4 not at all, which gives the
  // camera refusals below.
  ManualRecording() {
    std::vector<models::Camera> cameras;
    for (const char* id : {"cam_1", "cam_2", "cam_3", "cam_4", "cam_5"}) {
      cameras.push_back(MakeCamera(id, std::string("rtsp://127.0.0.1:9/") + id));
    }
    seed(cameras);
    models::Location station = MakeStation("loc_r", {"cam_1", "cam_2", "cam_3", "cam_4", "cam_5"}, true);
    station.startSound = "start_chime";
    station.audioDevice = "Speaker A";
    station.videoType = "packing";
    put({}, {station, MakeStation("loc_i", {"cam_1"})});
    for (const char* id : {"cam_1", "cam_2", "cam_3"}) capture_->markCapturing(id);
    capture_->markCapturing("cam_5", false);
    // Local save mode and 30 for both times: registrations then expect saveTarget "local", and
    // each job expects maxMinutes 30.
    changeSettings([](models::AppSettings& s) {
      s.saveMode = "local";
      s.postRecord = 30;
      s.maxEventDuration = 30;
    });
  }

  Reply start(const Json& body) { return post("/api/record/start", api::EncodeJSON(body)); }

  // The roles of the last registration the cloud received.
  std::vector<std::string> registeredRoles() {
    // Empty when nothing was registered, so a refused start compares as an empty role list.
    const auto requests = cloud().Requests(kProofVideos);
    if (requests.empty()) return {};
    const Json body = requests.back().json();
    std::vector<std::string> roles;
    for (const auto& video : body["videos"]) roles.push_back(video["cameraRole"]);
    return roles;
  }
};

TEST_F(ManualRecording, EachRequestedCameraRecordsUnderItsRole) {
  struct Case {
    std::vector<std::string> cameras;
    std::string videoType;
    std::vector<std::string> wantRoles;
  };
  // One camera is "single". Otherwise the station's first camera, cam_1, is main wherever it
  // stands in the request, and the rest are sub: {cam_3, cam_2, cam_1} gives sub, sub, main.
  const Case cases[] = {
      {{"cam_1"}, "", {"single"}},
      {{"cam_2", "cam_1"}, "unboxing", {"sub", "main"}},
      // Without the station's first camera, the first requested one leads:
      // the cloud takes no group without a main camera.
      {{"cam_2", "cam_3"}, "", {"main", "sub"}},
      {{"cam_3", "cam_2", "cam_1"}, "", {"sub", "sub", "main"}},
  };
  int order = 0;
  for (const auto& c : cases) {
    // A fresh code per case, ORD-1 to ORD-4, tells each registration and its jobs apart.
    const std::string code = "ORD-" + std::to_string(++order);
    SCOPED_TRACE(code);
    const Reply reply = start({{"locationId", "loc_r"}, {"cameraIds", c.cameras}, {"id", code}, {"videoType", c.videoType}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(registeredRoles(), c.wantRoles);
    const Json request = cloud().Requests(kProofVideos).back().json();
    EXPECT_EQ(request["refCode"], code);
    // An empty videoType falls back to the station's "packing".
    EXPECT_EQ(request["videoType"], c.videoType.empty() ? "packing" : c.videoType);
    EXPECT_EQ(request["saveTarget"], "local");

    // One result per camera in request order; each camera's event job runs.
    const Json& results = reply.data();
    ASSERT_EQ(results.size(), c.cameras.size());
    const Reply jobs = get("/api/location/event/list-active");
    for (size_t i = 0; i < c.cameras.size(); ++i) {
      EXPECT_EQ(results[i]["cameraId"], c.cameras[i]);
      EXPECT_EQ(results[i]["status"], "success");
      EXPECT_FALSE(results[i].contains("error"));
      // Matched by proofId, since the list also keeps the jobs of earlier cases.
      auto job = std::find_if(jobs.data().begin(), jobs.data().end(),
                              [&](const Json& j) { return j["proofId"] == results[i]["proofId"]; });
      ASSERT_NE(job, jobs.data().end());
      EXPECT_EQ((*job)["status"], "RECORDING");
      EXPECT_EQ((*job)["cameraId"], c.cameras[i]);
      EXPECT_EQ((*job)["code"], code);
      EXPECT_EQ((*job)["maxMinutes"], 30);
    }
    // postRecord=0 ends the events at once, leaving the station free for the next case.
    ASSERT_EQ(get("/api/record/stop?locationId=loc_r&postRecord=0").status, 200);
  }
  // The station's capture modes are renewed after each start.
  EXPECT_TRUE(testsupport::Eventually([&] { return !capture_->starts().empty(); }, 5s));
}

TEST_F(ManualRecording, RefusedStartsRegisterNothing) {
  struct Case {
    std::string name;
    Json body;
    int wantStatus;
    std::string wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"no station", {{"cameraIds", {"cam_1"}}}, 400, "ERROR", "missing location_id or camera_ids"},
      {"no cameras", {{"locationId", "loc_r"}, {"cameraIds", Json::array()}}, 400, "ERROR",
       "missing location_id or camera_ids"},
      {"an unknown key", {{"locationId", "loc_r"}, {"cameraIds", {"cam_1"}}, {"camera", 1}}, 400, "ERROR",
       "json: unknown field \"camera\""},
      {"an unknown station", {{"locationId", "loc_nope"}, {"cameraIds", {"cam_1"}}}, 404, "ERROR", "location not found"},
      {"an inactive station", {{"locationId", "loc_i"}, {"cameraIds", {"cam_1"}}}, 400, "LOCATION_INACTIVE", ""},
      {"a camera of no station", {{"locationId", "loc_r"}, {"cameraIds", {"cam_1", "cam_x"}}}, 400,
       "CAMERA_NOT_IN_LOCATION", "Camera cam_x"},
      {"a camera that captures nothing", {{"locationId", "loc_r"}, {"cameraIds", {"cam_4"}}}, 400, "CAMERA_INACTIVE",
       "cam_4"},
      {"a camera whose capture is unhealthy", {{"locationId", "loc_r"}, {"cameraIds", {"cam_5"}}}, 400,
       "CAMERA_UNHEALTHY", "cam_5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // lang=en gives English messages; each expected text need only appear somewhere in the reply's
    // message.
    const Reply reply = post("/api/record/start?lang=en", api::EncodeJSON(c.body));
    EXPECT_EQ(reply.status, c.wantStatus);
    EXPECT_EQ(reply.code(), c.wantCode);
    EXPECT_NE(reply.message().find(c.wantMessage), std::string::npos) << reply.message();
  }
  EXPECT_TRUE(cloud().Requests(kProofVideos).empty());
  EXPECT_TRUE(get("/api/location/event/list-active").data().empty());
  // The start sound plays before the cameras are checked, so the refused
  // starts at the active station were heard.
  ASSERT_TRUE(sounds_->WaitForPlays(3));
  for (const auto& play : sounds_->Plays()) EXPECT_EQ(play, (fakes::FakeSoundPlayer::Play{"start_chime", "Speaker A"}));
}

TEST_F(ManualRecording, AFailedRegistrationStopsTheStationsRunningEvents) {
  const Reply first = start({{"locationId", "loc_r"}, {"cameraIds", {"cam_1"}}, {"id", "ORD-A"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The proof of ORD-A's still-running event, which the failed start below must end.
  const std::string earlier = first.data()[0]["proofId"];

  // A cloud slower than the registration's deadline; a post-record time
  // far longer than any wait of the test.
  changeSettings([](models::AppSettings& s) { s.postRecord = 3000; });
  // The usual seams are kept to put back later. A 200 ms deadline against a 1 s cloud latency
  // makes the registration time out.
  const video::RecordingSeams usual = video::currentRecordingSeams();
  video::RecordingSeams seams = usual;
  seams.registrationDeadline = 200ms;
  video::SetRecordingSeams(seams);
  cloud().SetLatency(kProofVideos, 1s);
  sounds_->Clear();
  const Reply slow = start({{"locationId", "loc_r"}, {"cameraIds", {"cam_1", "cam_2"}}, {"id", "ORD-B"}});
  EXPECT_EQ(slow.status, 400);
  EXPECT_TRUE(slow.message().starts_with("cloud registry failed: ")) << slow.message();
  // The earlier order's event ends without its post-record time.
  EXPECT_TRUE(cuts_->waitFor(earlier));
  const fakes::FakeSoundPlayer::Play failure{"system_error", "Speaker A"};
  auto failures = [&] {
    const auto plays = sounds_->Plays();
    return std::count(plays.begin(), plays.end(), failure);
  };
  // Waits until at least three failure sounds have played, then checks that exactly three did.
  EXPECT_TRUE(testsupport::Eventually([&] { return failures() >= 3; }, 10s));
  EXPECT_EQ(failures(), 3);

  // A reply with fewer proof videos than cameras is no registration either
  // (the usual deadline: a busy machine may take longer than the short one).
  video::SetRecordingSeams(usual);
  cloud().SetLatency(kProofVideos, 0ms);
  const Json short_ = {{"code", "SUCCESS"},
                       {"data",
                        {{"mainProofId", "pv_short"},
                         {"createdAt", "2024-05-01T10:00:00Z"},
                         {"videos", {{{"proofId", "pv_short"}, {"cameraRole", "main"}, {"fileName", "pv_short.mp4"}}}}}}};
  cloud().Script(kProofVideos, fakes::CloudReply(201, short_.dump()));
  const Reply partial = start({{"locationId", "loc_r"}, {"cameraIds", {"cam_1", "cam_2"}}, {"id", "ORD-C"}});
  EXPECT_EQ(partial.status, 400);
  EXPECT_EQ(partial.message(), "cloud registry failed: Kivandor Cloud returned an unexpected video count");
  EXPECT_TRUE(get("/api/location/event/list-active").data().size() == 1);
}

TEST_F(ManualRecording, AStopTakesItsPostRecordTimeFromTheQueryOrTheSettings) {
  changeSettings([](models::AppSettings& s) { s.postRecord = 60; });
  struct Case {
    std::string query;
    bool buffered;  // the settings' 60 scaled seconds
  };
  // postRecord=0 cuts at once. A negative, a non-numeric or a missing value all fall back to the
  // settings' 60, measured in kScaledSecond units, with 5 ms of slack below.
  const Case cases[] = {{"&postRecord=0", false}, {"&postRecord=-5", true}, {"&postRecord=abc", true}, {"", true}};
  int order = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string proofID = "pv_stop_" + std::to_string(++order);
    // The event is put in directly, without the start route or the cloud, so only the stop route
    // is under test.
    ASSERT_TRUE(jobs::StartRecordEvent({.locationID = "loc_r",
                                        .cameraID = "cam_1",
                                        .proofID = proofID,
                                        .code = "ORD",
                                        .videoType = "packing",
                                        .unixNano = 1,
                                        .filePath = "/tmp/x.mp4"}));
    const auto stoppedAt = Clock::now();
    const Reply reply = get("/api/record/stop?locationId=loc_r" + c.query);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.data(), (Json{{"locationId", "loc_r"}}));
    auto cut = cuts_->waitFor(proofID);
    ASSERT_TRUE(cut);
    if (c.buffered) {
      EXPECT_GE(cut->at - stoppedAt, 60 * kScaledSecond - 5ms);
    } else {
      EXPECT_LT(cut->at - stoppedAt, 60 * kScaledSecond);
    }
  }
  // With every event stopped, a further stop finds none; without locationId the request is refused
  // before any lookup.
  EXPECT_EQ(get("/api/record/stop?locationId=loc_r").message(), "no active event found for location: loc_r");
  EXPECT_EQ(get("/api/record/stop").message(), "missing locationId");
}

// Jobs with final and in-between statuses are added straight to the job list. The route returns
// all of them, compared through a map by proofId so their order does not matter.
TEST_F(ManualRecording, TheEventListHoldsEveryJob) {
  for (const auto& [proofID, status] : std::vector<std::pair<std::string, std::string>>{
           {"pv_done", "SUCCESS"}, {"pv_failed", "ERROR"}, {"pv_cutting", "EXTRACTING"}}) {
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = proofID;
    job->locationId = "loc_r";
    job->status = status;
    jobs::AddJob(job);
  }
  const Reply reply = get("/api/location/event/list-active");
  ASSERT_EQ(reply.status, 200);
  std::map<std::string, std::string> statuses;
  for (const auto& job : reply.data()) statuses[job["proofId"]] = job["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"pv_cutting", "EXTRACTING"}, {"pv_done", "SUCCESS"}, {"pv_failed", "ERROR"}}));
}

// The camera routes with the real capture, on a live RTSP source.
class CamerasByHand : public CameraRoutesTest {
 protected:
  // The live source has no audio track; cam_dead never gets a capture, so stopping it fails.
  CamerasByHand() {
    fakes::RtspSource::Options options;
    options.audio = false;
    source_ = std::make_unique<fakes::RtspSource>(options);
    seed({MakeCamera("cam_live", source_->url("/main")), MakeCamera("cam_dead", "rtsp://127.0.0.1:9/dead")});
  }
  // Runs before the base destructor, so every recorder the test left is stopped while the server
  // and database are still up.
  ~CamerasByHand() override { capture::StopAllRecorders(); }

  std::unique_ptr<fakes::RtspSource> source_;
};

TEST_F(CamerasByHand, StartListAndStopCaptures) {
  ASSERT_TRUE(source_->ok()) << source_->error();
  // Empty arrays are refused with their own messages, while an id of only spaces is skipped and
  // leaves an empty result list.
  EXPECT_EQ(post("/api/camera/start", "[]").message(), "missing camera settings");
  EXPECT_EQ(post("/api/camera/stop", "[]").message(), "missing camera id(s)");
  EXPECT_EQ(post("/api/camera/stop", R"(["  "])").data(), Json::array());

  // Results come back in request order; the unknown id fails on its own without stopping cam_live.
  const Reply started = post("/api/camera/start", R"([{"id":"cam_live","modes":[{"name":"record","duration":5}]},
                                                     {"id":"cam_nope","modes":[]}])");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.data(), (Json::array({{{"id", "cam_live"}, {"status", "success"}},
                                          {{"id", "cam_nope"}, {"status", "error"}, {"message", "camera not found"}}})));

  const Reply active = get("/api/camera/list-active");
  ASSERT_EQ(active.data().size(), 1u) << active.body;
  EXPECT_EQ(active.data()[0]["cameraId"], "cam_live");
  std::map<std::string, Json> modes;
  for (const auto& mode : active.data()[0]["modes"]) modes[mode["name"]] = mode;
  ASSERT_TRUE(modes.contains("record"));
  EXPECT_EQ(modes["record"]["isHealthy"], true);
  // A duration of 5 shows as about 300 remaining seconds, so it is read as minutes; the lower
  // bound leaves ten seconds for the start.
  EXPECT_GT(modes["record"]["remainingSec"].get<int64_t>(), 290);
  EXPECT_LE(modes["record"]["remainingSec"].get<int64_t>(), 300);
  // Only the record mode carries isHealthy; any other mode listed for the camera must not.
  for (const auto& [name, mode] : modes) {
    if (name != "record") {
      EXPECT_FALSE(mode.contains("isHealthy")) << name;
    }
  }

  // Every camera is tried; the first failure is the answer.
  const Reply stopped = post("/api/camera/stop", R"(["cam_live", " ", "cam_dead"])");
  EXPECT_EQ(stopped.status, 400);
  EXPECT_EQ(stopped.message(), "no active recording found for this camera");
  EXPECT_TRUE(testsupport::Eventually([&] { return get("/api/camera/list-active").data().empty(); }, 10s));
}

}  // namespace
}  // namespace cameratest
