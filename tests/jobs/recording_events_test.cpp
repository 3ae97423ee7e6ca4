// Recording events on a scaled clock (a minute of 300 ms, a second of
// 40 ms) with a stand-in for the cameras' capture state and for the cut:
// starts, overlaps, station stops with and without buffer, time limits and
// their refresh.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/stopping.h"
#include "fakes/sound_player.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "jobs/recording_events.h"
#include "store/store.h"
#include "support/small_disk.h"
#include "support/stored_jobs.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The event code is given these as its minute and second, so limits in minutes and delays in
// seconds run at this scale. For example, a 1-minute limit lasts 300 ms and a 5-second delay 200
// ms.
constexpr auto kMinute = 300ms;
constexpr auto kSecond = 40ms;
// How late a time limit's timer may fire on a busy machine (two cores under
// load): a limit that ends its event cuts it by then.
constexpr auto kTimerLateness = 1s;

// One cut asked for: the job, the end time handed to the cut, and the steady-clock time of the
// request, from which the tests measure delays.
struct Extraction {
  std::string proofId;
  base::Time end;
  Clock::time_point at;
};

// The cuts asked for; shared with tasks that may outlive a test.
class Extractions {
 public:
  // Wakes every waitFor so that it rescans the list.
  void add(Extraction extraction) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(extraction));
    cv_.notify_all();
  }
  // On each wake the predicate rescans every cut and keeps the last one for the job. If none
  // appears before the timeout, the empty optional is returned.
  std::optional<Extraction> waitFor(const std::string& proofId, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<Extraction> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : all_) {
        if (e.proofId == proofId) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // How many cuts were asked for the job; the tests use it to show that an event is cut only once.
  size_t count(const std::string& proofId) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : all_) n += e.proofId == proofId;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Extraction> all_;
};

// Holds the capture facts reported per camera, behind a mutex so that sets and reads from
// different threads do not race. A camera never set reports default-constructed facts, which a
// start refuses as not active.
class CaptureStandIn {
 public:
  void set(const std::string& cameraID, jobs::CaptureFacts facts) {
    std::lock_guard lock(mu_);
    facts_[cameraID] = std::move(facts);
  }
  jobs::CaptureFacts get(const std::string& cameraID) {
    std::lock_guard lock(mu_);
    auto it = facts_.find(cameraID);
    return it == facts_.end() ? jobs::CaptureFacts{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, jobs::CaptureFacts> facts_;
};

// Facts of a camera that is capturing and healthy; the first test shows that with the second flag
// false, a start is refused as unhealthy.
const jobs::CaptureFacts kHealthyRTSP{true, true, "h264", "rtsp", 1920, 1080};

// An active station with the given cameras; the first camera in the list is the station's default.
models::Location station(const std::string& id, std::vector<std::string> cameras) {
  models::Location s;
  s.id = id;
  s.name = "Station " + id;
  s.isActive = true;
  s.cameraIds = std::move(cameras);
  return s;
}

class RecordingEvents : public testing::Test {
 protected:
  // Before each test, the registries are reloaded from this test's data folder, the scaled clock
  // is installed and the settings are reset to their defaults.
  void SetUp() override {
    jobs::LoadJobRegistries();
    setMinute(kMinute);
    setSettings([](models::AppSettings&) {});
  }
  void setMinute(std::chrono::milliseconds minute) {
    jobs::EventSeams seams = jobs::DefaultEventSeams();
    seams.minute = minute;
    seams.second = kSecond;
    // The seams capture copies of the shared pointers, so the capture facts and the cut list stay
    // alive for tasks that outlive the test.
    seams.captureFacts = [capture = capture_](const std::string& id) { return capture->get(id); };
    seams.extractClip = [extractions = extractions_](std::shared_ptr<models::ActiveEvent> event, base::Time end) {
      extractions->add({event->proofId, end, Clock::now()});
    };
    jobs::SetEventSeams(seams);
  }
  void TearDown() override { jobs::SetEventSeams(jobs::DefaultEventSeams()); }

  void setStations(std::vector<models::Location> stations) {
    store::Update([&](store::Config& config) {
      config.Locations = std::move(stations);
    });
  }
  // Each call starts from default settings, so any field the change does not set, such as
  // postRecord or maxEventDuration, goes back to its default.
  void setSettings(const std::function<void(models::AppSettings&)>& change) {
    store::Update([&](store::Config& config) {
      models::AppSettings settings;
      change(settings);
      config.Settings = settings;
    });
  }

  // A start with a fixed timestamp and a clip path made from the proof id; maxMinutes defaults to
  // 0.
  base::Status start(const std::string& loc, const std::string& cam, const std::string& proof,
                     const std::string& code, int64_t maxMinutes = 0) {
    return jobs::StartRecordEvent({.locationID = loc,
                                   .cameraID = cam,
                                   .proofID = proof,
                                   .maxMinutes = maxMinutes,
                                   .code = code,
                                   .videoType = "packing",
                                   .unixNano = 1740798245123000000,
                                   .filePath = "/clips/" + proof + ".mp4"});
  }
  // A missing job fails the test but returns an empty event, so the caller's checks still run.
  models::ActiveEvent job(const std::string& proofId) {
    auto copy = jobs::CopyJob(proofId);
    EXPECT_TRUE(copy) << proofId;
    return copy ? *copy : models::ActiveEvent{};
  }

  // The data, local and tools folders all live under the test's temporary folder, and the sound
  // player is faked there with the one sound these tests ring.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv data_{"KIVANDOR_DATA_DIR", (dir_ / "data").string()};
  testsupport::ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  testsupport::ScopedEnv tools_{"KIVANDOR_LIBS_DIR", (dir_ / "tools").string()};
  fakes::FakeSoundPlayer sounds_{dir_ / "tools", dir_ / "ffplay.log", {"end_bell"}};
  std::shared_ptr<CaptureStandIn> capture_ = std::make_shared<CaptureStandIn>();
  std::shared_ptr<Extractions> extractions_ = std::make_shared<Extractions>();
};

TEST_F(RecordingEvents, AStartTakesTheCaptureFactsOrIsRefusedForACameraThatDoesNotCapture) {
  setStations({station("loc_start", {"cam_s1", "cam_s2", "cam_s3"})});
  capture_->set("cam_s1", kHealthyRTSP);
  // cam_s2 is capturing but not healthy, and cam_s3 has no facts at all.
  capture_->set("cam_s2", {true, false, "h264", "rtsp", 1920, 1080});
  struct Case {
    std::string camera;
    std::string error;
  };
  const Case cases[] = {
      {"cam_s1", ""},
      {"cam_s2", "camera cam_s2 is unhealthy, please check connection"},
      {"cam_s3", "camera cam_s3 is not active (continuous recording is off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const std::string proof = "p_" + c.camera;
    const base::Time before = base::Now();
    auto started = start("loc_start", c.camera, proof, "ORD-START", 30);
    // A refused start returns the error and leaves no job behind.
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.error);
      EXPECT_FALSE(jobs::CopyJob(proof));
      continue;
    }
    ASSERT_TRUE(started) << started.error().message();
    const models::ActiveEvent recorded = job(proof);
    EXPECT_EQ(recorded.status, "RECORDING");
    EXPECT_EQ(recorded.locationId, "loc_start");
    EXPECT_EQ(recorded.cameraId, c.camera);
    EXPECT_EQ(recorded.code, "ORD-START");
    EXPECT_EQ(recorded.videoType, "packing");
    EXPECT_EQ(recorded.unixNano, 1740798245123000000);
    EXPECT_EQ(recorded.maxMinutes, 30);
    EXPECT_EQ(recorded.filePath, "/clips/" + proof + ".mp4");
    EXPECT_EQ(recorded.videoCodec, "h264");
    EXPECT_EQ(recorded.sourceType, "rtsp");
    EXPECT_EQ(recorded.width, 1920);
    EXPECT_EQ(recorded.height, 1080);
    EXPECT_GE(recorded.startTime, before);
    EXPECT_TRUE(base::IsZero(recorded.endTime));
  }
  // The code counts as recording while cam_s1's event runs.
  EXPECT_TRUE(jobs::IsCodeRecording("loc_start", "ORD-START"));
  // An empty camera is the station's first one.
  EXPECT_EQ(jobs::getEventKey("loc_start", ""), "loc_start:cam_s1");
  // For a station that is not configured, the camera part of the key is empty.
  EXPECT_EQ(jobs::getEventKey("loc_unknown", ""), "loc_unknown:");
  // Ends cam_s1's event so that nothing is left recording after the test.
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_start", 0));
}

TEST_F(RecordingEvents, ANewEventOnTheSameCameraEndsTheOldOneAndCutsItAfterThePostRecordDelay) {
  setStations({station("loc_overlap", {"cam_o1"})});
  capture_->set("cam_o1", kHealthyRTSP);
  struct Case {
    int64_t postRecord;
    int64_t delaySeconds;
  };
  // With postRecord 5 the cut waits at least 5 scaled seconds (200 ms); with 0 it still waits at
  // least 3 (120 ms). Each round uses its own proof ids, so the cut list cannot mix rounds.
  for (const Case c : {Case{5, 5}, Case{0, 3}}) {
    SCOPED_TRACE(c.postRecord);
    setSettings([&](models::AppSettings& s) { s.postRecord = c.postRecord; });
    const std::string first = "p_first_" + std::to_string(c.postRecord);
    const std::string second = "p_second_" + std::to_string(c.postRecord);
    ASSERT_TRUE(start("loc_overlap", "cam_o1", first, "ORD-A", 10));
    std::this_thread::sleep_for(kSecond);
    const base::Time secondStart = base::Now();
    const Clock::time_point secondAt = Clock::now();
    ASSERT_TRUE(start("loc_overlap", "cam_o1", second, "ORD-B"));

    // The second start on the same camera ended the first at once. The old event is extracting,
    // and its end time falls between the second start's call (with 1 ms of slack) and the second
    // event's start time.
    const models::ActiveEvent old = job(first);
    EXPECT_EQ(old.status, "EXTRACTING");
    EXPECT_GE(old.endTime, secondStart - 1ms);
    EXPECT_LE(old.endTime, job(second).startTime);
    EXPECT_EQ(job(second).status, "RECORDING");
    EXPECT_TRUE(jobs::IsCodeRecording("loc_overlap", "ORD-B"));
    EXPECT_FALSE(jobs::IsCodeRecording("loc_overlap", "ORD-A"));

    auto cut = extractions_->waitFor(first);
    ASSERT_TRUE(cut);
    // The cut is asked for with exactly the stored end time, and only once.
    EXPECT_EQ(cut->end, old.endTime);
    EXPECT_GE(cut->at - secondAt, kSecond * c.delaySeconds);
    EXPECT_EQ(extractions_->count(first), 1u);
    ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_overlap", 0));
  }
}

TEST_F(RecordingEvents, AStationStopEndsItsEventsAtOnceCutsThemAfterTheBufferAndRingsTheEndSound) {
  models::Location s = station("loc_stop", {"cam_t1", "cam_t2"});
  s.endSound = "end_bell";
  s.audioDevice = "Speakers 2";
  setStations({s, station("loc_other", {"cam_t3"})});
  for (const char* cam : {"cam_t1", "cam_t2", "cam_t3"}) capture_->set(cam, kHealthyRTSP);
  ASSERT_TRUE(start("loc_other", "cam_t3", "p_other", "ORD-OTHER"));

  // Buffers of 0 and 6 scaled seconds; the other station's event runs on through both rounds.
  for (const int64_t buffer : {int64_t{0}, int64_t{6}}) {
    SCOPED_TRACE(buffer);
    sounds_.Clear();
    const std::string a = "p_t1_" + std::to_string(buffer), b = "p_t2_" + std::to_string(buffer);
    ASSERT_TRUE(start("loc_stop", "cam_t1", a, "ORD-STOP"));
    ASSERT_TRUE(start("loc_stop", "cam_t2", b, "ORD-STOP"));
    const base::Time before = base::Now();
    const Clock::time_point stoppedAt = Clock::now();
    // Both of the station's events end together, with one end time at the stop. Each cut waits at
    // least the buffer (6 × 40 = 240 ms), and with no buffer it comes within 240 ms.
    ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_stop", buffer));

    EXPECT_EQ(job(a).status, "EXTRACTING");
    EXPECT_EQ(job(b).status, "EXTRACTING");
    EXPECT_EQ(job(a).endTime, job(b).endTime);
    EXPECT_GE(job(a).endTime, before);
    EXPECT_FALSE(jobs::IsCodeRecording("loc_stop", "ORD-STOP"));
    for (const std::string& proof : {a, b}) {
      auto cut = extractions_->waitFor(proof);
      ASSERT_TRUE(cut) << proof;
      EXPECT_EQ(cut->end, job(a).endTime);
      EXPECT_GE(cut->at - stoppedAt, kSecond * buffer);
      if (buffer == 0) {
        EXPECT_LT(cut->at - stoppedAt, kSecond * 6);
      }
    }
    ASSERT_TRUE(sounds_.WaitForPlays(1));
    // One stop rings the station's end sound once, on the station's audio device.
    EXPECT_EQ(sounds_.Plays(), (std::vector<fakes::FakeSoundPlayer::Play>{{"end_bell", "Speakers 2"}}));
  }

  // Nothing left to stop: an error, and no sound.
  sounds_.Clear();
  auto again = jobs::StopLocationEventWithBuffer("loc_stop", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no active event found for location: loc_stop");
  // The other station's event runs on.
  EXPECT_TRUE(jobs::IsCodeRecording("loc_other", "ORD-OTHER"));
  // Gives a late sound time to show up before checking that there is none.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sounds_.Plays().empty());
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_other", 0));
}

TEST_F(RecordingEvents, EndingOneCameraEventLeavesTheStationsOtherCamerasRecording) {
  setStations({station("loc_one", {"cam_e1", "cam_e2"})});
  // postRecord 4 makes the cut wait at least 160 ms after the camera's event ends.
  setSettings([](models::AppSettings& s) { s.postRecord = 4; });
  for (const char* cam : {"cam_e1", "cam_e2"}) capture_->set(cam, kHealthyRTSP);
  ASSERT_TRUE(start("loc_one", "cam_e1", "p_e1", "ORD-E"));
  ASSERT_TRUE(start("loc_one", "cam_e2", "p_e2", "ORD-E"));
  const Clock::time_point endedAt = Clock::now();
  ASSERT_TRUE(jobs::EndCameraEvent("loc_one", "cam_e2"));
  EXPECT_EQ(job("p_e2").status, "EXTRACTING");
  EXPECT_EQ(job("p_e1").status, "RECORDING");
  auto cut = extractions_->waitFor("p_e2");
  ASSERT_TRUE(cut);
  EXPECT_GE(cut->at - endedAt, kSecond * 4);
  // A second end on the same camera finds no event and fails.
  EXPECT_FALSE(jobs::EndCameraEvent("loc_one", "cam_e2"));
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_one", 0));
}

TEST_F(RecordingEvents, TheTimeLimitCutsAtOnceAndALateTimerOfAReplacedEventDoesNothing) {
  setStations({station("loc_limit", {"cam_l1", "cam_l2"})});
  for (const char* cam : {"cam_l1", "cam_l2"}) capture_->set(cam, kHealthyRTSP);

  // A 1-minute limit lasts 300 ms here. The event must end no earlier than that (less 5 ms of
  // slack) and within the timer's lateness, and the cut must use its stored end.
  ASSERT_TRUE(start("loc_limit", "cam_l1", "p_limited", "ORD-L", 1));
  const base::Time started = job("p_limited").startTime;
  auto cut = extractions_->waitFor("p_limited");
  ASSERT_TRUE(cut);
  const models::ActiveEvent ended = job("p_limited");
  EXPECT_EQ(ended.status, "EXTRACTING");
  EXPECT_EQ(cut->end, ended.endTime);
  EXPECT_GE(ended.endTime - started, kMinute - 5ms);
  EXPECT_LT(ended.endTime - started, kMinute + kTimerLateness);
  EXPECT_FALSE(jobs::IsCodeRecording("loc_limit", "ORD-L"));

  // A limited event replaced before its limit: the new event outlives the
  // old limit, and stopping the old one again is refused.
  ASSERT_TRUE(start("loc_limit", "cam_l2", "p_replaced", "ORD-M", 1));
  // p_successor, which has no limit, replaces p_replaced on cam_l2. Sleeping past p_replaced's
  // limit shows that its timer did not end the successor.
  ASSERT_TRUE(start("loc_limit", "cam_l2", "p_successor", "ORD-N"));
  std::this_thread::sleep_for(kMinute + 200ms);
  EXPECT_TRUE(jobs::IsCodeRecording("loc_limit", "ORD-N"));
  // Stopping by the replaced job is refused, because that job is no longer the active one.
  auto late = jobs::StopLocationEventByEvent(jobs::GetJob("p_replaced"), base::Now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "event p_replaced is not active or already stopped");
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_limit", 0));
}

TEST_F(RecordingEvents, RefreshedTimeLimitsCountFromTheEventStart) {
  struct Case {
    std::string name;
    int64_t startMax;
    std::chrono::milliseconds refreshAfter;
    int64_t newMax;
    std::optional<std::chrono::milliseconds> endsAfter;  // from the start; none: keeps running
  };
  // Each limit is changed well inside its first minute, even on a busy machine.
  constexpr auto minute = 1s;
  // Worked through: raised from 1 to 3 at 100 ms, the event ends 3 s after its start, not 3 s
  // after the refresh. Lowered from 3 to 1 at 1.2 s, it is already past 1 s and ends at once,
  // about 1.2 s in. Set to 0, it outlives its first limit.
  const Case cases[] = {
      {"raised: re-armed for the time left", 1, 100ms, 3, minute * 3},
      {"lowered below the age: ends at once", 3, 1200ms, 1, 1200ms},
      {"zero: no limit", 1, 100ms, 0, std::nullopt},
  };
  // The minute is 1 s in this test, so each refresh lands well inside it; TearDown restores the
  // defaults.
  setMinute(minute);
  setStations({station("loc_refresh", {"cam_r1"})});
  capture_->set("cam_r1", kHealthyRTSP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets maxEventDuration to its default before each start, so the previous case's setting
    // does not carry over.
    setSettings([](models::AppSettings&) {});
    // Proof ids differ by the new limit (3, 1, 0), so each case waits for its own cut.
    const std::string proof = "p_refresh_" + std::to_string(c.newMax);
    ASSERT_TRUE(start("loc_refresh", "cam_r1", proof, "ORD-R", c.startMax));
    const base::Time started = job(proof).startTime;
    std::this_thread::sleep_for(c.refreshAfter);
    setSettings([&](models::AppSettings& s) { s.maxEventDuration = c.newMax; });
    // The refresh copies the limit from the settings into the running event's maxMinutes and
    // re-arms its timer.
    jobs::RefreshActiveEventTimers();
    EXPECT_EQ(job(proof).maxMinutes, c.newMax);
    if (!c.endsAfter) {
      // Waits one old limit (1 s) plus 300 ms; the event still recording shows that the old timer
      // no longer applies.
      std::this_thread::sleep_for(minute * c.startMax + 300ms);
      EXPECT_TRUE(jobs::IsCodeRecording("loc_refresh", "ORD-R"));
      ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_refresh", 0));
      continue;
    }
    auto cut = extractions_->waitFor(proof);
    ASSERT_TRUE(cut);
    // Both bounds count from the event's start: no earlier than expected less 5 ms, and no later
    // than the timer's lateness.
    EXPECT_GE(cut->end - started, *c.endsAfter - 5ms);
    EXPECT_LT(cut->end - started, *c.endsAfter + kTimerLateness);
  }
}

TEST_F(RecordingEvents, TwoStopsRacingForOneStationCutEachEventOnce) {
  setStations({station("loc_race", {"cam_x1", "cam_x2", "cam_x3"})});
  for (const char* cam : {"cam_x1", "cam_x2", "cam_x3"}) capture_->set(cam, kHealthyRTSP);
  std::vector<std::string> proofs;
  // Twenty rounds of three events, each round with its own code, are stopped by two threads at
  // once. Exactly one stop succeeds and the other fails.
  for (int round = 0; round < 20; ++round) {
    for (const char* cam : {"cam_x1", "cam_x2", "cam_x3"}) {
      proofs.push_back("p_race_" + std::to_string(round) + "_" + cam);
      ASSERT_TRUE(start("loc_race", cam, proofs.back(), "ORD-X" + std::to_string(round)));
    }
    std::atomic<int> succeeded = 0;
    std::thread one([&] { succeeded += jobs::StopLocationEventWithBuffer("loc_race", 0).has_value(); });
    std::thread two([&] { succeeded += jobs::StopLocationEventWithBuffer("loc_race", 0).has_value(); });
    one.join();
    two.join();
    EXPECT_EQ(succeeded.load(), 1);
  }
  // Every event gets its cut, and after 100 ms more for any late duplicates, each was cut exactly
  // once.
  for (const std::string& proof : proofs) ASSERT_TRUE(extractions_->waitFor(proof)) << proof;
  std::this_thread::sleep_for(100ms);
  for (const std::string& proof : proofs) EXPECT_EQ(extractions_->count(proof), 1u) << proof;
}

// A disk with room for an order's lines but not for the journal's reserve
// after them takes no new recording: that room is kept for the ends of the
// orders already running.
TEST_F(RecordingEvents, ANewRecordingIsRefusedWhileTheJournalCannotKeepItsReserve) {
  // Skipped where the platform cannot make such a disk; otherwise the data folder moves onto it
  // and the registries are reloaded from there.
  testsupport::SmallDisk disk(dir_ / "small", jobs::kJobsJournalReserve / 2);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  jobs::LoadJobRegistries();
  setStations({station("loc_small", {"cam_s1"})});
  capture_->set("cam_s1", kHealthyRTSP);

  const base::Status started = start("loc_small", "cam_s1", "p_small", "ORD-SMALL");
  ASSERT_FALSE(started);
  // IsNotStored tells this error apart from other refusals; the message names the journal and the
  // system's out-of-space text.
  EXPECT_TRUE(jobs::IsNotStored(started.error())) << started.error().message();
  EXPECT_EQ(started.error().message(), "jobs.journal could not be written: No space left on device");
  // The refused start leaves no job in memory, no running code and nothing on the disk.
  EXPECT_FALSE(jobs::CopyJob("p_small"));
  EXPECT_FALSE(jobs::IsCodeRecording("loc_small", "ORD-SMALL"));
  EXPECT_FALSE(testsupport::StoredJobs(disk.path()).contains("p_small"));
}

// With the data disk full, a start whose jobs cannot be stored starts
// nothing: every camera of the order is refused alike and its job taken
// back, so that no start announces an order a restart would lose. The ends
// of the orders already running are stored all the same, from the room the
// journal keeps in reserve (renewed after the fold that emptied it): the
// camera's earlier event, which the refused start ends, and another
// station's stopped with its end sound. No trace of the refused order is
// left, and once there is room the next order records.
TEST_F(RecordingEvents, AStartWhoseJobsCannotBeStoredIsTakenBackAndTheRunningOrdersEndsAreStored) {
  // Four reserves of room, with two events already running before the disk is filled.
  testsupport::SmallDisk disk(dir_ / "small", 4 * jobs::kJobsJournalReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  jobs::LoadJobRegistries();
  models::Location other = station("loc_other", {"cam_o1"});
  other.endSound = "end_bell";
  setStations({station("loc_full", {"cam_f1", "cam_f2"}), other});
  for (const char* cam : {"cam_f1", "cam_f2", "cam_o1"}) capture_->set(cam, kHealthyRTSP);
  ASSERT_TRUE(start("loc_full", "cam_f1", "p_before", "ORD-BEFORE"));
  ASSERT_TRUE(start("loc_other", "cam_o1", "p_other", "ORD-OTHER"));
  jobs::saveJobs();  // folded: the journal emptied, its reserve renewed
  disk.Fill();

  auto order = [](const std::string& camera) {
    return jobs::RecordEventStart{.locationID = "loc_full",
                                  .cameraID = camera,
                                  .proofID = "p_full_" + camera,
                                  .code = "ORD-FULL",
                                  .videoType = "packing",
                                  .unixNano = 1,
                                  .filePath = ""};
  };
  // StartRecordEvents returns one status per order, in order, and both are refused alike.
  const std::vector<base::Status> started = jobs::StartRecordEvents({order("cam_f1"), order("cam_f2")});
  ASSERT_EQ(started.size(), 2u);
  for (const base::Status& result : started) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(jobs::IsNotStored(result.error())) << result.error().message();
    EXPECT_NE(result.error().message().find("No space left on device"), std::string::npos);
  }
  EXPECT_FALSE(jobs::CopyJob("p_full_cam_f1"));
  EXPECT_FALSE(jobs::CopyJob("p_full_cam_f2"));
  EXPECT_FALSE(jobs::IsCodeRecording("loc_full", "ORD-FULL"));
  // ORD-BEFORE no longer records: the refused start on cam_f1 still ended that camera's earlier
  // event, whose cut follows.
  EXPECT_FALSE(jobs::IsCodeRecording("loc_full", "ORD-BEFORE"));
  const auto cut = extractions_->waitFor("p_before");
  ASSERT_TRUE(cut);
  EXPECT_EQ(job("p_before").status, "EXTRACTING");
  // Stopping the other station still works with the disk full, and it rings that station's end
  // sound on the default (empty) device.
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_other", 0));
  ASSERT_TRUE(sounds_.WaitForPlays(1));
  EXPECT_EQ(sounds_.Plays(), (std::vector<fakes::FakeSoundPlayer::Play>{{"end_bell", ""}}));

  // What a start would read back, with the disk still full.
  const nlohmann::json full = testsupport::StoredJobs(disk.path());
  // The stored jobs hold both ends with their exact times and no trace of either refused job.
  ASSERT_TRUE(full.is_object());
  EXPECT_EQ(full["p_before"]["status"], "EXTRACTING");
  EXPECT_EQ(full["p_before"]["endTime"], base::FormatRFC3339Nano(cut->end));
  EXPECT_EQ(full["p_other"]["status"], "EXTRACTING");
  EXPECT_EQ(full["p_other"]["endTime"], base::FormatRFC3339Nano(job("p_other").endTime));
  EXPECT_FALSE(full.contains("p_full_cam_f1"));
  EXPECT_FALSE(full.contains("p_full_cam_f2"));

  // Once the disk has room, a new order starts and is stored as recording; the final stop ends it.
  disk.Free();
  ASSERT_TRUE(start("loc_full", "cam_f2", "p_after", "ORD-AFTER"));
  EXPECT_EQ(testsupport::StoredJobs(disk.path())["p_after"]["status"], "RECORDING");
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_full", 0));
}

// Once the process has begun to stop, no event starts: the exit ends the
// running ones, and one started after it would never be ended. Run in a
// process of its own, since stopping cannot be undone.
TEST_F(RecordingEvents, NoEventStartsOnceTheProcessIsStopping) {
  // The threadsafe style runs the child as a fresh run of the test program, so it does not inherit
  // the parent's threads. BeginStopping runs only in the child, so the parent process never begins
  // stopping.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setStations({station("loc_stop", {"cam_x1"})});
  capture_->set("cam_x1", kHealthyRTSP);
  // The child exits with 0 only if the start was refused with the stopping error and left no job
  // and no running code. std::_Exit ends it at once, skipping destructors and exit handlers, and
  // the empty pattern accepts any output.
  EXPECT_EXIT(
      {
        app::BeginStopping();
        const base::Status started = start("loc_stop", "cam_x1", "p_late", "ORD-LATE");
        const bool refused = !started && started.error().Is(app::kServiceStopping);
        std::_Exit(refused && !jobs::CopyJob("p_late") && !jobs::IsCodeRecording("loc_stop", "ORD-LATE") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
