// Order codes read at a station: the cloud registration of one proof video
// per camera, one recording event per camera, the guards before them, and
// what a failed registration or a failed start leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "fakes/cloud_api.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "jobs/recording_events.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/proof_videos.h"
#include "orchestrator/seams.h"
#include "orchestrator/station_cameras.h"
#include "orchestrator_world.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orchestratortest {
namespace {

namespace fs = std::filesystem;
using Play = fakes::FakeSoundPlayer::Play;

// The registration path: request counts, scripted replies and latency are all keyed by it.
const std::string kProofVideos = "/api/proof-videos";

// The jobs of the code at the station, by camera.
std::map<std::string, models::ActiveEvent> jobsOf(const std::string& locationID, const std::string& code) {
  // Keyed by camera id; if a camera has more than one job for the code at this station, the last
  // one copied wins.
  std::map<std::string, models::ActiveEvent> found;
  for (const auto& job : jobs::CopyAllJobs()) {
    if (job.locationId == locationID && job.code == code) found[job.cameraId] = job;
  }
  return found;
}

// Where the clip of a registered proof video goes: its file name in the
// storage folder's day folder of its creation time.
fs::path expectedClip(const std::string& proofId) {
  // Reads the proof video as the fake cloud stored it. Its createdAt, in local time, picks the day
  // folder, and its fileName is the last part. For example, month 3 and day 1 give
  // .../03/01/<fileName>, with the year padded to four digits.
  const api::Json record = world().cloud().api().ProofVideo(proofId);
  auto created = base::ParseRFC3339(record.value("createdAt", ""));
  EXPECT_TRUE(created) << record.dump();
  // An unparsable createdAt fails the expectation but still yields a path, built from a zero time,
  // so the test carries on.
  const base::LocalTime day = base::ToLocal(created ? *created : base::Time{});
  return world().storage() / fmt::format("{:04d}", day.year) / fmt::format("{:02d}", day.month) /
         fmt::format("{:02d}", day.day) / record.value("fileName", "");
}

class OrderCodes : public OrchestratorTest {
 protected:
  // Records an order at the station and returns its jobs by camera.
  std::map<std::string, models::ActiveEvent> record(const std::string& locationID, const std::string& code) {
    // EXPECT rather than ASSERT, so a failed start does not end the test; whatever jobs exist are
    // returned either way.
    auto done = orchestrator::OrchestrateLocationEvent(locationID, code);
    EXPECT_TRUE(done) << done.error().message();
    return jobsOf(locationID, code);
  }
};

TEST_F(OrderCodes, AnOrderRegistersOneVideoPerCameraAndRecordsOnEachInStationOrder) {
  // "local" should come back as the registration's saveTarget, and 90 as the duration in every
  // mode string.
  changeSettings([](models::AppSettings& s) {
    s.saveMode = "local";
    s.maxCameraUptime = 90;
  });
  struct Case {
    std::string station;
    std::vector<std::string> cameras;
    std::string code;
    std::vector<std::string> roles;
  };
  // The first camera listed is also the station's QR camera, and the test expects it to take the
  // main role. The tracking-link code must reach the cloud unchanged as refCode.
  const Case cases[] = {
      {"loc_one", {"cam_o1"}, "https://track.carrier-a.test/SPX-1?x=1", {"single"}},
      {"loc_three", {"cam_t3", "cam_t1", "cam_t2"}, "ORD-THREE", {"main", "sub", "sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.station);
    models::Location station = makeStation(c.station, c.cameras);
    station.videoType = "unboxing";
    station.employee = "staff_9";
    station.startSound = "start_chime";
    station.audioDevice = "Loa";
    station.qrcodeCameraId = c.cameras.front();
    std::vector<models::Camera> cameras;
    for (const auto& id : c.cameras) cameras.push_back(makeCamera(id));
    add(cameras, {station});
    // The logs are emptied after add, so the checks below count only this order's requests, starts
    // and sounds.
    w.cloud().ClearRequests();
    w.cameras().clear();
    w.sounds().Clear();

    // This clock reading is a lower bound for every job's scan time.
    const int64_t before = base::Now().time_since_epoch().count();
    const auto recorded = record(c.station, c.code);

    const auto requests = w.cloud().Requests(kProofVideos);
    ASSERT_EQ(requests.size(), 1u);
    const api::Json body = requests[0].json();
    EXPECT_EQ(body["refCode"], c.code);
    EXPECT_EQ(body["videoType"], "unboxing");
    EXPECT_EQ(body["saveTarget"], "local");
    EXPECT_EQ(body["packingStaffId"], "staff_9");
    std::vector<std::string> roles;
    for (const auto& video : body["videos"]) roles.push_back(video["cameraRole"]);
    EXPECT_EQ(roles, c.roles);

    ASSERT_EQ(recorded.size(), c.cameras.size());
    std::set<int64_t> scanTimes;
    for (const auto& cameraID : c.cameras) {
      const models::ActiveEvent& job = recorded.at(cameraID);
      EXPECT_EQ(job.status, "RECORDING");
      EXPECT_EQ(job.videoType, "unboxing");
      // 30 is maxEventDuration from the baseline settings.
      EXPECT_EQ(job.maxMinutes, 30);
      EXPECT_EQ(fs::path(job.filePath), expectedClip(job.proofId));
      EXPECT_GE(job.unixNano, before);
      scanTimes.insert(job.unixNano);
      ws::Message update = messageWith("location/event/job/update", "proofId", job.proofId);
      EXPECT_EQ(update.value["status"], "RECORDING");
    }
    EXPECT_EQ(scanTimes.size(), 1u);  // one scan time for the whole order
    // The main camera's proof is first in the cloud's order.
    EXPECT_EQ(w.cloud().api().ProofVideo(recorded.at(c.cameras.front()).proofId)["cameraRole"], c.roles.front());

    // The cameras' modes were renewed: record everywhere, qr on the QR camera.
    std::map<std::string, std::vector<std::string>> modes;
    // A later start of the same camera overwrites an earlier one in the map, so the last modes
    // requested are the ones compared.
    for (const auto& start : w.cameras().starts()) modes[start.cameraID] = start.modes;
    for (const auto& cameraID : c.cameras) {
      // For example, on loc_three cam_t3 expects record:90:force then qr:90:force, while cam_t1
      // and cam_t2 expect only the record mode.
      std::vector<std::string> want{"record:90:force"};
      if (cameraID == c.cameras.front()) want.push_back("qr:90:force");
      EXPECT_EQ(modes[cameraID], want) << cameraID;
    }
    ASSERT_TRUE(w.sounds().WaitForPlays(1));
    // The start sound plays once, on the station's own audio device.
    EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>{{"start_chime", "Loa"}}));
    // Ending the event with no buffer leaves no running recording for the next case or test.
    ASSERT_TRUE(jobs::StopLocationEventWithBuffer(c.station, 0));
  }
}

// The registrations of orders scanned one after the other go over one
// connection to the cloud: one TLS handshake, not one per scan.
TEST_F(OrderCodes, OrdersInARowShareOneConnectionToTheCloud) {
  // Points the cloud base URL at the fake cloud's own url for this test only; the old value
  // returns when overHTTPS goes out of scope.
  testsupport::ScopedEnv overHTTPS("KIVANDOR_CLOUD_BASE_URL", w.cloud().url());
  add({makeCamera("cam_tls")}, {makeStation("loc_tls", {"cam_tls"})});
  const size_t before = w.cloud().AcceptedTLSConnections();
  EXPECT_EQ(record("loc_tls", "ORD-TLS-1").size(), 1u);
  EXPECT_EQ(record("loc_tls", "ORD-TLS-2").size(), 1u);
  EXPECT_EQ(w.cloud().Requests(kProofVideos).size(), 2u);
  // Two registrations over one accepted TLS connection means the second reused the first.
  EXPECT_EQ(w.cloud().AcceptedTLSConnections() - before, 1u);
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_tls", 0));
}

TEST_F(OrderCodes, TheSameCodeAgainOrWhileRegisteringDoesNothingButAnotherStationRecordsItAgain) {
  changeSettings([](models::AppSettings& s) { s.rerecordOrderSound = "noti_order_rerecord"; });
  models::Location other = makeStation("loc_again_2", {"cam_g2"});
  other.audioDevice = "Loa 2";
  add({makeCamera("cam_g1"), makeCamera("cam_g2"), makeCamera("cam_g3")},
      {makeStation("loc_again_1", {"cam_g1"}), other, makeStation("loc_again_3", {"cam_g3"})});

  ASSERT_EQ(record("loc_again_1", "ORD-AGAIN").size(), 1u);
  // A repeat of a code the station is already recording succeeds without a new registration or
  // job.
  ASSERT_TRUE(orchestrator::OrchestrateLocationEvent("loc_again_1", "ORD-AGAIN"));
  EXPECT_EQ(w.cloud().Requests(kProofVideos).size(), 1u);
  EXPECT_EQ(jobsOf("loc_again_1", "ORD-AGAIN").size(), 1u);

  // Two scans while the cloud takes its time: one registration.
  w.cloud().SetLatency(kProofVideos, 200ms);
  // The first scan holds the 200 ms registration; the 50 ms sleep lands the second scan inside it.
  std::thread first([] { EXPECT_TRUE(orchestrator::OrchestrateLocationEvent("loc_again_3", "ORD-TWICE")); });
  std::this_thread::sleep_for(50ms);
  const auto secondStart = Clock::now();
  EXPECT_TRUE(orchestrator::OrchestrateLocationEvent("loc_again_3", "ORD-TWICE"));
  // The second call must return well before the first call's 200 ms registration ends, so it did
  // not wait on that registration.
  EXPECT_LT(Clock::now() - secondStart, 150ms);
  first.join();
  w.cloud().SetLatency(kProofVideos, 0ms);
  // Two in all: the earlier one for ORD-AGAIN and a single one for ORD-TWICE.
  EXPECT_EQ(w.cloud().Requests(kProofVideos).size(), 2u);
  EXPECT_EQ(jobsOf("loc_again_3", "ORD-TWICE").size(), 1u);

  // The same order at another station records there too, with the repeat sound.
  w.sounds().Clear();
  ASSERT_EQ(record("loc_again_2", "ORD-AGAIN").size(), 1u);
  ASSERT_TRUE(w.sounds().WaitForPlays(1));
  // The repeat sound plays on loc_again_2's own device, "Loa 2".
  EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>{{"noti_order_rerecord", "Loa 2"}}));
  // Both stations record the same code at the same time.
  EXPECT_TRUE(jobs::IsCodeRecording("loc_again_1", "ORD-AGAIN"));
  EXPECT_TRUE(jobs::IsCodeRecording("loc_again_2", "ORD-AGAIN"));
  for (const char* loc : {"loc_again_1", "loc_again_2", "loc_again_3"}) {
    ASSERT_TRUE(jobs::StopLocationEventWithBuffer(loc, 0));
  }
}

TEST_F(OrderCodes, AFailedOrLateRegistrationEndsThePreviousOrderAtOnceAndStartsNothing) {
  // The previous order's events would otherwise be cut 50 seconds later.
  changeSettings([](models::AppSettings& s) { s.postRecord = 50; });
  models::Location station = makeStation("loc_fail", {"cam_f1", "cam_f2"});
  station.audioDevice = "Loa F";
  // A station with no cameras exercises the video-count check; no previous order is recorded
  // there.
  models::Location empty = makeStation("loc_fail_empty", {});
  empty.audioDevice = "Loa E";
  add({makeCamera("cam_f1"), makeCamera("cam_f2")}, {station, empty});

  struct Case {
    std::string name;
    std::string station;
    std::function<void()> arrange;
    std::string error;  // "" when only its presence is known
    bool previousOrder;
  };
  const Case cases[] = {
      {"the cloud refuses", "loc_fail",
       [&] {
         w.cloud().Script(kProofVideos, fakes::CloudReply(500, R"({"code":"INTERNAL","error":{"message":"boom"}})"));
       },
       "Kivandor Cloud returned HTTP 500 (INTERNAL): boom", true},
      {"the cloud answers after the deadline", "loc_fail", [&] { w.cloud().SetLatency(kProofVideos, 1500ms); }, "",
       true},
      {"a station without cameras", "loc_fail_empty", [] {}, "videos must contain 1 to 8 cameras", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // round makes each case's codes distinct: the second case uses ORD-PREV-1 and ORD-FAIL-1.
    const std::string previousCode = "ORD-PREV-" + std::to_string(round);
    const std::string code = "ORD-FAIL-" + std::to_string(round++);
    std::map<std::string, models::ActiveEvent> previous;
    if (c.previousOrder) previous = record(c.station, previousCode);
    w.sounds().Clear();
    c.arrange();

    const auto started = Clock::now();
    auto result = orchestrator::OrchestrateLocationEvent(c.station, code);
    const auto took = Clock::now() - started;
    // Latency is reset before any ASSERT can return early, so a failed check cannot slow later
    // cases or tests.
    w.cloud().SetLatency(kProofVideos, 0ms);
    ASSERT_FALSE(result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().message(), c.error);
    }
    // With a 500 ms deadline the call must return within 900 ms, the timing-out case included.
    EXPECT_LT(took, kRegistrationDeadline + 400ms);

    ws::Message error = messageWith("orchestrator/error", "code", code);
    // The notice carries exactly the station, the returned error message and the code.
    EXPECT_EQ(error.value, (api::Json{{"locationId", c.station}, {"error", result.error().message()}, {"code", code}}));
    EXPECT_TRUE(jobsOf(c.station, code).empty());
    for (const auto& [cameraID, job] : previous) {
      auto cut = w.cuts().waitFor(job.proofId);
      ASSERT_TRUE(cut) << cameraID;
      // The cut must come within the deadline plus half of postRecord in scaled seconds: 500 ms +
      // 50 × 20 ms / 2 = 1000 ms. A cut that waited out the full 1000 ms post-record after the
      // deadline would miss this.
      EXPECT_LT(cut->at - started, kRegistrationDeadline + 50 * kSecond / 2);
      EXPECT_EQ(jobs::CopyJob(job.proofId)->status, "EXTRACTING");
    }
    EXPECT_FALSE(jobs::IsCodeRecording(c.station, previousCode));
    // "system_error" three times, 1.2 seconds apart.
    ASSERT_TRUE(w.sounds().WaitForPlays(3, 4s));
    // Each station's error sound plays on its own audio device.
    const std::string device = c.station == "loc_fail" ? "Loa F" : "Loa E";
    EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>(3, Play{"system_error", device})));
  }
}

// An order whose jobs the data disk cannot store is refused the way a
// failed registration is: the error sound three times, the page told why,
// the previous order ended at once. A disk that is full at the scan
// refuses it before the cloud registers anything; one that fills while the
// cloud registers it, and whose room other changes take meanwhile, refuses
// it as its events start.
TEST_F(OrderCodes, AnOrderWhoseJobsTheDataDiskCannotStoreIsRefusedBeforeTheCloudIsAskedWhenItCan) {
  struct JobsReadBack {
    // readBack is declared first, so it is destroyed last, after disk and dataDir. The registries
    // are therefore read back from the regular data folder for later tests.
    ~JobsReadBack() { jobs::LoadJobRegistries(); }
  } readBack;
  // The disk has room for four journal reserves. Where such a disk cannot be made, the test is
  // skipped.
  testsupport::SmallDisk disk(w.root() / "small-data", 4 * jobs::kJobsJournalReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  // Reloading makes the job registries use the small disk that KIVANDOR_DATA_DIR now names.
  jobs::LoadJobRegistries();
  models::Location station = makeStation("loc_disk", {"cam_d1", "cam_d2"});
  station.audioDevice = "Loa D";
  add({makeCamera("cam_d1"), makeCamera("cam_d2")}, {station});
  // An unrelated job whose error text the filling case later grows, to use up the disk's room.
  auto other = std::make_shared<models::ActiveEvent>();
  other->proofId = "p_disk_other";
  other->status = "ERROR";
  jobs::AddJob(other);

  struct Case {
    std::string name;
    bool fillsDuringRegistration;
    size_t registrations;
  };
  const Case cases[] = {
      {"the disk is full at the scan", false, 0},
      {"the disk fills while the cloud registers the order", true, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = "ORD-DISK-" + std::to_string(round++);
    // Each case starts on a freed disk, so its previous order can be recorded.
    disk.Free();
    const auto previous = record("loc_disk", code + "-PREV");
    ASSERT_EQ(previous.size(), 2u);
    jobs::saveJobs();  // folded: the journal keeps its whole reserve
    w.sounds().Clear();
    const size_t registeredBefore = w.cloud().Requests(kProofVideos).size();
    if (c.fillsDuringRegistration) {
      fakes::CloudReply filling;
      filling.passThrough = true;
      // hold runs while the registration is held. It fills the disk and writes a 32 KiB error into
      // the other job after the scan's first checks but before its events start.
      filling.hold = [&disk, code] {
        disk.Fill();
        jobs::UpdateJobStatus("p_disk_other", "ERROR", -1, code + std::string(32 * 1024, 'x'));
      };
      w.cloud().Script(kProofVideos, filling);
    } else {
      disk.Fill();
    }

    auto result = orchestrator::OrchestrateLocationEvent("loc_disk", code);
    ASSERT_FALSE(result);
    EXPECT_TRUE(jobs::IsNotStored(result.error())) << result.error().message();
    // 0 registrations when the disk was full at the scan; 1 when it filled during registration.
    EXPECT_EQ(w.cloud().Requests(kProofVideos).size() - registeredBefore, c.registrations);
    const ws::Message notice = messageWith("orchestrator/error", "code", code);
    // The notice names the refused order and the journal write failure.
    EXPECT_EQ(notice.value.value("error", ""),
              "the order " + code + " was not recorded: jobs.journal could not be written: No space left on device");
    EXPECT_TRUE(jobsOf("loc_disk", code).empty());
    for (const auto& [cameraID, job] : previous) {
      EXPECT_TRUE(w.cuts().waitFor(job.proofId)) << cameraID;
      EXPECT_EQ(jobs::CopyJob(job.proofId)->status, "EXTRACTING") << cameraID;
    }
    ASSERT_TRUE(w.sounds().WaitForPlays(3, 4s));
    EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>(3, Play{"system_error", "Loa D"})));
  }
}

TEST_F(OrderCodes, AnIncompleteChecklistBlocksTheNextOrderButNotTheStop) {
  changeSettings([](models::AppSettings& s) {
    s.enableItemChecking = true;
    s.itemCheckErrorSound = "item_error";
  });
  models::Location station = makeStation("loc_gate", {"cam_gate"});
  station.audioDevice = "Loa G";
  add({makeCamera("cam_gate")}, {station});
  const auto recorded = record("loc_gate", "ORD-GATE-1");
  ASSERT_EQ(recorded.size(), 1u);

  // The first order's checklist, none of its pieces scanned.
  models::Order order;
  order.id = 987;
  order.itemList = {{1, "SKU-G", "", "", "Mũ", 1, 0}};
  // Order 987, with its one unscanned piece, becomes the station's open checklist.
  orchestrator::startItemChecking("loc_gate", order);
  w.cloud().ClearRequests();
  // A new code and the code already recording are both refused, with the same error, notice and
  // sound.
  for (const std::string code : {"ORD-GATE-2", "ORD-GATE-1"}) {
    SCOPED_TRACE(code);
    w.sounds().Clear();
    auto refused = orchestrator::OrchestrateLocationEvent("loc_gate", code);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "current order incomplete");
    ws::Message error = messageWith("item-check/error", "locationId", "loc_gate");
    EXPECT_EQ(error.value,
              (api::Json{{"locationId", "loc_gate"}, {"error", "CURRENT_ORDER_INCOMPLETE"}, {"orderId", 987}}));
    ASSERT_TRUE(w.sounds().WaitForPlays(1));
    EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>{{"item_error", "Loa G"}}));
  }
  // Requests were cleared before the loop, so an empty list proves neither refused scan was
  // registered.
  EXPECT_TRUE(w.cloud().Requests(kProofVideos).empty());

  // The stop is no order: it still ends the recording.
  EXPECT_TRUE(orchestrator::OrchestrateLocationEvent("loc_gate", "MWSTOP"));
  EXPECT_FALSE(jobs::IsCodeRecording("loc_gate", "ORD-GATE-1"));
  // The first order's proof being cut shows that the stop ended it.
  EXPECT_TRUE(w.cuts().waitFor(recorded.begin()->second.proofId));

  // With item checking off the old checklist blocks nothing.
  changeSettings([](models::AppSettings&) {});
  // The reset settings have item checking off, so the unfinished checklist no longer blocks a new
  // order.
  EXPECT_EQ(record("loc_gate", "ORD-GATE-3").size(), 1u);
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_gate", 0));
}

TEST_F(OrderCodes, ACameraWhoseNewEventCannotStartHasItsPreviousOrderEnded) {
  // A short post-record makes the first order's cuts come soon after it ends.
  changeSettings([](models::AppSettings& s) { s.postRecord = 2; });
  add({makeCamera("cam_m1"), makeCamera("cam_m2")}, {makeStation("loc_mend", {"cam_m1", "cam_m2"})});
  const auto first = record("loc_mend", "ORD-M1");
  ASSERT_EQ(first.size(), 2u);

  // cam_m2 now reports empty capture facts, so its new event cannot start.
  w.cameras().markNotCapturing("cam_m2");
  w.sounds().Clear();
  const auto second = record("loc_mend", "ORD-M2");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at("cam_m1").status, "RECORDING");
  // The camera that records nothing leaves a failed job with the reason, the
  // error sound and a notice.
  EXPECT_EQ(second.at("cam_m2").status, "ERROR");
  EXPECT_EQ(second.at("cam_m2").error, "camera cam_m2 is not active (continuous recording is off)");
  const ws::Message notice = messageWith("orchestrator/error", "code", "ORD-M2");
  EXPECT_EQ(notice.value.value("cameraId", ""), "cam_m2");
  EXPECT_EQ(notice.value.value("error", ""), second.at("cam_m2").error);
  ASSERT_TRUE(w.sounds().WaitForPlays(1));
  EXPECT_EQ(w.sounds().Plays().front().sound, "system_error");
  // SetUp's clear keeps marks, so the mark is undone here for later tests.
  w.cameras().markCapturing("cam_m2");
  // Both cameras' first-order events end, including cam_m1, whose new event did start.
  EXPECT_FALSE(jobs::IsCodeRecording("loc_mend", "ORD-M1"));
  for (const char* cameraID : {"cam_m1", "cam_m2"}) {
    const std::string& proof = first.at(cameraID).proofId;
    EXPECT_EQ(jobs::CopyJob(proof)->status, "EXTRACTING") << cameraID;
    EXPECT_FALSE(base::IsZero(jobs::CopyJob(proof)->endTime)) << cameraID;
    EXPECT_TRUE(w.cuts().waitFor(proof)) << cameraID;
  }
  // Both proof videos of the new order were registered.
  EXPECT_EQ(w.cloud().Requests(kProofVideos).back().json()["videos"].size(), 2u);
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_mend", 0));
}

TEST_F(OrderCodes, AnOrderScannedWhileTheStationsCamerasStartWaitsForThemAndRecords) {
  add({makeCamera("cam_b1")}, {makeStation("loc_bringup", {"cam_b1"})});
  struct Case {
    std::string code;
    bool camerasComeUp;
    std::string status;
  };
  const Case cases[] = {{"ORD-B-UP", true, "RECORDING"}, {"ORD-B-DOWN", false, "ERROR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    w.cameras().markNotCapturing("cam_b1");
    // Constructing in place opens a bring-up for the station that lasts until the optional is
    // reset.
    std::optional<orchestrator::StationBringUp> bringUp(std::in_place, "loc_bringup");
    std::thread scan([&] { (void)orchestrator::OrchestrateLocationEvent("loc_bringup", c.code); });
    // The order is registered and then waits for the bring-up.
    ASSERT_TRUE(w.cloud().WaitForRequests(kProofVideos, 1, 5s));
    // While the bring-up is open, the scan has registered the order but made no jobs.
    EXPECT_TRUE(jobsOf("loc_bringup", c.code).empty());
    if (c.camerasComeUp) w.cameras().markCapturing("cam_b1");
    // Ending the bring-up releases the waiting scan. It records, or, if cam_b1 still reports not
    // capturing, leaves an ERROR job with a reason.
    bringUp.reset();
    scan.join();
    // Requests are cleared so the next case's WaitForRequests counts from zero.
    w.cloud().ClearRequests();
    const auto found = jobsOf("loc_bringup", c.code);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at("cam_b1").status, c.status);
    if (!c.camerasComeUp) {
      EXPECT_FALSE(found.at("cam_b1").error.empty());
    }
  }
  // In the ORD-B-DOWN case the mark is still set, and clear would not remove it.
  w.cameras().markCapturing("cam_b1");
  (void)jobs::StopLocationEventWithBuffer("loc_bringup", 0);
}

// A just-started camera connects and sends its first key frame seconds after
// its process runs: the activation's bring-up lasts until each camera has
// written its first video (or until its deadline), and an order scanned
// meanwhile records from then on.
TEST_F(OrderCodes, TheBringUpLastsUntilTheCamerasHaveWrittenTheirFirstVideo) {
  add({makeCamera("cam_f1"), makeCamera("cam_f2")}, {makeStation("loc_first", {"cam_f1", "cam_f2"})});
  // The current seams are copied so they can be restored at the end.
  const orchestrator::Seams saved = orchestrator::currentSeams();
  auto silent = std::make_shared<std::set<std::string>>();
  auto silentMu = std::make_shared<std::mutex>();
  orchestrator::Seams seams = saved;
  // A camera counts as not yet having written its first video while its id is in silent. The set
  // and its mutex are shared, so the test can change them while other threads read them.
  seams.awaitsFirstData = [silent, silentMu](const std::string& id) {
    std::lock_guard lock(*silentMu);
    return silent->contains(id);
  };
  // With one camera left silent, the scan waits out this 3 s deadline and then records.
  seams.bringUpDeadline = 3s;
  orchestrator::SetSeams(seams);
  struct Case {
    std::string code;
    bool camerasWrite;  // else one stays silent past the deadline: the order records anyway
  };
  const Case cases[] = {{"ORD-F-WRITES", true}, {"ORD-F-SILENT", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard lock(*silentMu);
      *silent = {"cam_f1", "cam_f2"};
    }
    // The bring-up is handed over by unique_ptr, so the test never ends it itself.
    orchestrator::endBringUpOnceCamerasWrite(std::make_unique<orchestrator::StationBringUp>("loc_first"),
                                             "loc_first");
    std::thread scan([&] { (void)orchestrator::OrchestrateLocationEvent("loc_first", c.code); });
    ASSERT_TRUE(w.cloud().WaitForRequests(kProofVideos, 1, 5s));
    {
      std::lock_guard lock(*silentMu);
      silent->erase("cam_f1");
    }
    // One camera has written, the other not yet: the order still waits.
    EXPECT_FALSE(testsupport::Eventually([&] { return !jobsOf("loc_first", c.code).empty(); }, 500ms));
    if (c.camerasWrite) {
      std::lock_guard lock(*silentMu);
      silent->clear();
    }
    // In the silent case join returns only after the 3 s deadline, yet both jobs still record.
    scan.join();
    w.cloud().ClearRequests();
    const auto found = jobsOf("loc_first", c.code);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("cam_f1").status, "RECORDING");
    EXPECT_EQ(found.at("cam_f2").status, "RECORDING");
  }
  orchestrator::SetSeams(saved);
  (void)jobs::StopLocationEventWithBuffer("loc_first", 0);
}

TEST_F(OrderCodes, AFileNameThatWouldLeaveTheDayFolderIsRefused) {
  // A day folder outside the storage folder, holding one link to a real file and one dangling
  // link.
  const fs::path day = w.root() / "clips" / "2025" / "03" / "01";
  fs::create_directories(day);
  testsupport::WriteFile(w.root() / "elsewhere.mp4", "");
  fs::create_symlink(w.root() / "elsewhere.mp4", day / "link.mp4");
  fs::create_symlink(w.root() / "nothing.mp4", day / "dangling.mp4");
  struct Case {
    std::string fileName;
    bool accepted;
  };
  // Refused: parent and current references, the empty name, either kind of separator, a drive
  // prefix, an absolute path, and names that are links whether their target exists or not.
  // "..pv.mp4" is just a name starting with dots, so it is accepted.
  const Case cases[] = {
      {"pv_1.mp4", true},   {"..", false},       {".", false},           {"", false},
      {"../x.mp4", false},  {"a/b.mp4", false},  {"a\\b.mp4", false},    {"C:x.mp4", false},
      {"/etc/x", false},    {"link.mp4", false}, {"dangling.mp4", false},
      {"..pv.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    auto path = orchestrator::clipPathIn(day.string(), c.fileName);
    EXPECT_EQ(path.has_value(), c.accepted);
    if (path) {
      // An accepted name is joined directly under the day folder.
      EXPECT_EQ(fs::path(*path), day / c.fileName);
    }
  }

  // Through an order: the refused camera gets an error job and records
  // nothing; its previous order's event ends as if a new one had started.
  add({makeCamera("cam_n1"), makeCamera("cam_n2")}, {makeStation("loc_names", {"cam_n1", "cam_n2"})});
  const auto previous = record("loc_names", "ORD-N1");
  ASSERT_EQ(previous.size(), 2u);
  // A scripted 201 reply registers both cameras; the sub camera's file name climbs out of the day
  // folder.
  const api::Json reply = {
      {"code", "SUCCESS"},
      {"data",
       {{"mainProofId", "pv_names_1"},
        {"createdAt", base::FormatRFC3339Nano(base::Now())},
        {"videos",
         {{{"proofId", "pv_names_1"}, {"cameraRole", "main"}, {"fileName", "pv_names_1.mp4"}},
          {{"proofId", "pv_names_2"}, {"cameraRole", "sub"}, {"fileName", "../../../evil.mp4"}}}}}}};
  w.cloud().Script(kProofVideos, fakes::CloudReply(201, reply.dump()));
  ASSERT_TRUE(orchestrator::OrchestrateLocationEvent("loc_names", "ORD-N2"));

  const auto jobsNow = jobsOf("loc_names", "ORD-N2");
  ASSERT_EQ(jobsNow.size(), 2u);
  EXPECT_EQ(jobsNow.at("cam_n1").status, "RECORDING");
  EXPECT_EQ(fs::path(jobsNow.at("cam_n1").filePath).filename(), "pv_names_1.mp4");
  const models::ActiveEvent& refused = jobsNow.at("cam_n2");
  EXPECT_EQ(refused.proofId, "pv_names_2");
  EXPECT_EQ(refused.status, "ERROR");
  // The error quotes the refused name, and the job gets no file path.
  EXPECT_EQ(refused.error, "invalid file name from Kivandor Cloud: \"../../../evil.mp4\"");
  EXPECT_EQ(refused.filePath, "");
  ws::Message update = messageWith("location/event/job/update", "proofId", "pv_names_2");
  EXPECT_EQ(update.value["status"], "ERROR");
  // cam_n2's previous event is still cut, even though no new recording started on it.
  EXPECT_TRUE(w.cuts().waitFor(previous.at("cam_n2").proofId));
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_names", 0));
}

TEST_F(OrderCodes, AnUnknownOrInactiveStationRecordsNothing) {
  add({makeCamera("cam_i1")}, {makeStation("loc_inactive", {"cam_i1"}, false)});
  struct Case {
    std::string station;
    std::string error;
  };
  // An unknown station and an inactive one each give their own message.
  for (const Case& c : {Case{"loc_nowhere", "location not found"}, Case{"loc_inactive", "location is not active"}}) {
    SCOPED_TRACE(c.station);
    auto result = orchestrator::OrchestrateLocationEvent(c.station, "ORD-NONE");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Neither case reaches the cloud or starts a camera.
  EXPECT_TRUE(w.cloud().Requests(kProofVideos).empty());
  EXPECT_TRUE(w.cameras().starts().empty());
}

}  // namespace
}  // namespace orchestratortest
