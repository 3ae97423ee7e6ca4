// When a job change is sent to hub clients and when it is written to its
// file, through a real hub client.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/sound_player.h"
#include "jobs/event_jobs.h"
#include "jobs/hooks.h"
#include "jobs/jobs.h"
#include "jobs/recording_events.h"
#include "jobs/transcode_jobs.h"
#include "store/store.h"
#include "support/hub_client.h"
#include "support/small_disk.h"
#include "support/stored_jobs.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// One hub server serves every test in the program: the function-local static is built on the first
// call and lives until exit, and each test's SetUp connects a fresh client to its port.
testsupport::HubServer& hub() {
  static testsupport::HubServer server;
  return server;
}

// Each test runs against its own temporary data folder. dir_ is declared before dataDir_, so the
// folder exists before the environment points at it, and both are set up before SetUp reloads the
// registries from that empty folder.
class JobUpdates : public testing::Test {
 protected:
  void SetUp() override {
    jobs::LoadJobRegistries();
    client_ = std::make_unique<testsupport::HubClient>(hub().port());
  }
  // The hooks are global. Clearing them keeps a hook that captured one test's locals, such as the
  // list of cancelled ids, from being called after that test has returned.
  void TearDown() override {
    jobs::TranscodeLinksHook = nullptr;
    jobs::TranscodeCancelHook = nullptr;
  }

  // Notes how much both journals hold, so that a change made durable
  // later shows (the journals are folded into the files only now and then).
  void markFiles() {
    jobsMark_ = journalSize("jobs.journal");
    transcodeMark_ = journalSize("transcode_jobs.journal");
  }
  // Whether a change was made durable since the mark.
  bool jobsWritten() const { return journalSize("jobs.journal") != jobsMark_; }
  bool transcodeWritten() const { return journalSize("transcode_jobs.journal") != transcodeMark_; }
  // A journal that does not exist, or whose size cannot be read, counts as 0 bytes, so a journal
  // created with content counts as a change. Any size difference, growth or shrink, makes the
  // written checks true.
  uintmax_t journalSize(const std::string& name) const {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(dir_ / name, ec);
    return ec ? 0 : size;
  }

  // The message of the given type sent since the last call, if any: a marker
  // is broadcast behind it, and the hub keeps the order of one client's messages.
  std::optional<ws::Message> sentSinceLastCheck(const std::string& type) {
    // Markers count up from 1 on each call, so a marker left over from an earlier call can never
    // end this wait early.
    ws::Broadcast(ws::Message{"test/marker", ++marker_});
    std::optional<ws::Message> found;
    // Every message ahead of the marker must be of the expected type, and found keeps the last
    // such message, so two sends of the type yield the second. A "<nothing>" result means the
    // client's read came back empty before the marker arrived.
    while (true) {
      ws::Message m = client_->Next();
      if (m.type == "test/marker" && m.value == marker_) return found;
      if (m.type == "<nothing>") {
        ADD_FAILURE() << "the marker never came";
        return found;
      }
      EXPECT_EQ(m.type, type);
      found = m;
    }
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataDir_{"KIVANDOR_DATA_DIR", dir_.path().string()};
  std::unique_ptr<testsupport::HubClient> client_;
  // Last marker value broadcast by sentSinceLastCheck.
  int marker_ = 0;
  // Journal sizes noted by markFiles and compared by jobsWritten and transcodeWritten.
  uintmax_t jobsMark_ = 0;
  uintmax_t transcodeMark_ = 0;
};

TEST_F(JobUpdates, EventJobStatusChangesAreSentAndWrittenByTheChangeRule) {
  struct Case {
    std::string name;
    std::string status;  // stored before the call
    int progress;
    std::string error;
    std::chrono::milliseconds sinceSent;
    std::string newStatus;  // the call
    int newProgress;
    std::string newError;
    bool sent;
    bool written;
    int storedProgress;
    std::string storedError;
  };
  // The rule the table pins down: a change of progress alone is sent only once the last send is
  // old enough (not after 1 s, but after 2.5 s), and it is written only when progress moves to 100
  // or to 0. A new status or a new error is both sent and written. Progress -1 and an empty error
  // keep the stored values, so the last row keeps 38 while SUCCESS is sent and written.
  const Case cases[] = {
      {"progress alone within 2 s", "UPLOADING", 38, "", 1s, "UPLOADING", 37, "", false, false, 37, ""},
      {"progress alone after 2.5 s", "UPLOADING", 38, "", 2500ms, "UPLOADING", 37, "", true, false, 37, ""},
      {"progress reaching 100", "UPLOADING", 37, "", 1s, "UPLOADING", 100, "", true, true, 100, ""},
      {"progress 0 after 0", "EXTRACTING", 0, "", 5s, "EXTRACTING", 0, "", false, false, 0, ""},
      {"progress back to 0", "UPLOADING", 38, "", 1s, "UPLOADING", 0, "", true, true, 0, ""},
      {"a new error, same status", "ERROR", 0, "a", 1s, "ERROR", -1, "b", true, true, 0, "b"},
      {"the same error again", "ERROR", 0, "a", 1s, "ERROR", -1, "a", false, false, 0, "a"},
      {"an empty error keeps the stored one", "ERROR", 0, "a", 1s, "ERROR", 5, "", false, false, 5, "a"},
      {"progress -1 with a new status", "UPLOADING", 38, "", 1s, "SUCCESS", -1, "", true, true, 38, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = "p1";
    jobs::AddJob(job);
    // The stored state, including a last-send time set sinceSent into the past, is written
    // straight into the registry, so the throttle sees a job last sent that long ago.
    jobs::ChangeJob("p1", [&](models::ActiveEvent& j) {
      j.status = c.status;
      j.progress = c.progress;
      j.error = c.error;
      j.LastBroadcastAt = base::Now() - c.sinceSent;
    });
    (void)sentSinceLastCheck("location/event/job/update");
    markFiles();

    jobs::UpdateJobStatus("p1", c.newStatus, c.newProgress, c.newError);

    auto sent = sentSinceLastCheck("location/event/job/update");
    EXPECT_EQ(sent.has_value(), c.sent);
    EXPECT_EQ(jobsWritten(), c.written);
    auto stored = jobs::CopyJob("p1");
    // The status is always taken from the call, sent or not; only progress and error have cases
    // that keep the stored value.
    EXPECT_EQ(stored->status, c.newStatus);
    EXPECT_EQ(stored->progress, c.storedProgress);
    EXPECT_EQ(stored->error, c.storedError);
    if (sent) {
      // A sent message carries the whole stored job, and sending moves LastBroadcastAt to now,
      // which restarts the throttle's wait.
      EXPECT_EQ(sent->value, api::ToJSON(*stored));
      EXPECT_GT(stored->LastBroadcastAt, base::Now() - 1s);
    }
  }
}

// The text of the last line of a journal about a job, the job's part of it
// ("null" for a job taken out); "" when no line is about it.
std::string lastJournaled(const std::filesystem::path& journal, const std::string& proofId) {
  // Only newline-terminated lines are read, so a final line without '\n' is never parsed. Lines
  // that do not parse, are not objects or do not name the job are skipped, and the last matching
  // one wins. Its value is re-encoded so it compares equal to EncodeJSON of the job as it is in
  // memory.
  const std::string text = std::filesystem::exists(journal) ? ReadFile(journal) : "";
  std::string last;
  for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = api::ParseJSON(text.substr(start, end - start));
    if (line && line->is_object() && line->contains(proofId)) last = api::EncodeJSON((*line)[proofId]);
  }
  return last;
}

std::string eventJobNow(const std::string& proofId) {
  auto job = jobs::CopyJob(proofId);
  // Returning "null" for a job the registry no longer holds matches the null value a removal line
  // journals, so one comparison covers both updates and removals.
  return job ? api::EncodeJSON(*job) : "null";
}

std::string transcodeJobNow(const std::string& proofId) {
  auto job = jobs::CopyTranscodeJob(proofId);
  return job ? api::EncodeJSON(*job) : "null";
}

// A change that is written is on the disk, in the journal beside its file,
// by the time clients hear of it: with neither job file writable (folders
// that are not empty hold their temporary names), each message finds the
// change in the journal, and a start would read it back.
TEST_F(JobUpdates, AChangeIsInTheJournalBeforeItIsSent) {
  // With both job files unwritable for the whole test, every check below can pass only if the
  // change reached the journal.
  std::filesystem::create_directories(dir_ / "jobs.json.tmp" / "held");
  std::filesystem::create_directories(dir_ / "transcode_jobs.json.tmp" / "held");
  // One station with one camera gives startEvent a camera to record on, and a second start on it
  // replaces the first.
  store::Update([&](store::Config& config) {
    models::Location station;
    station.id = "loc_1";
    station.cameraIds = std::vector<std::string>{"cam_1"};
    config.Locations = {station};
  });
  jobs::EventSeams seams = jobs::DefaultEventSeams();
  // Every camera reports capturing with fixed facts, so starts are accepted. The cut is a no-op,
  // so only the registry changes the jobs.
  seams.captureFacts = [](const std::string&) { return jobs::CaptureFacts{true, true, "h264", "rtsp", 1920, 1080}; };
  seams.extractClip = [](std::shared_ptr<models::ActiveEvent>, base::Time) {};
  jobs::SetEventSeams(seams);
  auto startEvent = [](const std::string& proofId) {
    // An ASSERT inside the lambda returns only from the lambda, but the failure still marks the
    // test.
    ASSERT_TRUE(jobs::StartRecordEvent({.locationID = "loc_1",
                                        .cameraID = "cam_1",
                                        .proofID = proofId,
                                        .code = "ORD-" + proofId,
                                        .videoType = "packing",
                                        .unixNano = 1,
                                        .filePath = ""}));
  };

  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> types;  // of the messages it sends
    std::vector<std::string> jobs;   // whose journal lines must hold them as they are now
    bool transcode = false;
  };
  // The cases run in order on shared state: later cases change the p1 and t1 added by earlier
  // ones. p_next starts on the camera p_first records on, so its start ends p_first and sends two
  // updates. At each message, every listed job must already be journaled as it is now, which shows
  // the journal was written before the send.
  const Case cases[] = {
      {"a new job", [] {
         auto job = std::make_shared<models::ActiveEvent>();
         job->proofId = "p1";
         job->status = "RECORDING";
         jobs::AddJob(job);
       }, {"location/event/job/update"}, {"p1"}},
      {"its status", [] { jobs::UpdateJobStatus("p1", "EXTRACTING", 0, ""); }, {"location/event/job/update"}, {"p1"}},
      {"its error", [] { jobs::UpdateJobStatus("p1", "ERROR", -1, "boom"); }, {"location/event/job/update"}, {"p1"}},
      {"a field set by the cut", [] { jobs::SetJobFilePath("p1", "/clips/p1.mp4"); }, {"location/event/job/update"},
       {"p1"}},
      {"a recording", [&] { startEvent("p_first"); }, {"location/event/job/update"}, {"p_first"}},
      {"the next recording on its camera, with the end of the first",
       [&] { startEvent("p_next"); }, {"location/event/job/update", "location/event/job/update"},
       {"p_next", "p_first"}},
      {"a station stop", [] { ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_1", 0)); },
       {"location/event/job/update"}, {"p_next"}},
      {"a transcode job", [] {
         auto job = std::make_shared<models::TranscodeJob>();
         job->proofId = "t1";
         jobs::AddTranscodeJob(job);
       }, {"video/transcode/job/update"}, {"t1"}, true},
      {"its status", [] { jobs::UpdateTranscodeJobStatus("t1", "TRANSCODING", 0, 0, ""); },
       {"video/transcode/job/update"}, {"t1"}, true},
      {"its removal", [] { jobs::RemoveTranscodeJob("t1"); }, {"video/transcode/job/remove"}, {"t1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    for (const std::string& type : c.types) {
      ws::Message sent = client_->Next();
      EXPECT_EQ(sent.type, type);
      for (const std::string& proofId : c.jobs) {
        // Event jobs are checked in jobs.journal and transcode jobs in transcode_jobs.journal.
        // After the removal, t1's last line must be null.
        const auto journal = dir_ / (c.transcode ? "transcode_jobs.journal" : "jobs.journal");
        EXPECT_EQ(lastJournaled(journal, proofId), c.transcode ? transcodeJobNow(proofId) : eventJobNow(proofId))
            << proofId;
      }
    }
  }
  // p_first was ended by p_next's start: it is extracting and has an end time.
  EXPECT_EQ(jobs::CopyJob("p_first")->status, "EXTRACTING");
  EXPECT_FALSE(base::IsZero(jobs::CopyJob("p_first")->endTime));
  // This fixture's TearDown does not reset the seams, so the test puts the defaults back itself.
  jobs::SetEventSeams(jobs::DefaultEventSeams());
}

// When the data disk is full and even the journal's reserve is used up,
// the end of a station's recording cannot be stored: it is neither sent
// nor sounded (the error sound plays instead), and a start would still
// find the order recording. The order is not lost: once there is room the
// next commit stores its end and sends it.
TEST_F(JobUpdates, AnEndThatCannotBeStoredIsNeitherSentNorSoundedUntilItIsStored) {
  // A small disk holding four journal reserves. Where the platform cannot make one, the test is
  // skipped with the reason.
  testsupport::SmallDisk disk(dir_ / "small", 4 * jobs::kJobsJournalReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  // These override the fixture's folders for this test, and the registries are reloaded below from
  // the small disk. The sound player is faked with the two sounds this test expects.
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  testsupport::ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
  testsupport::ScopedEnv tools("KIVANDOR_LIBS_DIR", (dir_ / "tools").string());
  fakes::FakeSoundPlayer sounds(dir_ / "tools", dir_ / "ffplay.log", {"end_bell", "system_error"});
  jobs::LoadJobRegistries();
  store::Update([&](store::Config& config) {
    models::Location station;
    station.id = "loc_1";
    station.cameraIds = std::vector<std::string>{"cam_1"};
    station.endSound = "end_bell";
    config.Locations = {station};
  });
  jobs::EventSeams seams = jobs::DefaultEventSeams();
  seams.captureFacts = [](const std::string&) { return jobs::CaptureFacts{true, true, "h264", "rtsp", 1920, 1080}; };
  seams.extractClip = [](std::shared_ptr<models::ActiveEvent>, base::Time) {};
  jobs::SetEventSeams(seams);
  ASSERT_TRUE(jobs::StartRecordEvent({.locationID = "loc_1",
                                      .cameraID = "cam_1",
                                      .proofID = "p_run",
                                      .code = "ORD-RUN",
                                      .videoType = "packing",
                                      .unixNano = 1,
                                      .filePath = ""}));
  // The filler job exists only to carry the long error texts that use the disk up.
  auto filler = std::make_shared<models::ActiveEvent>();
  filler->proofId = "p_filler";
  jobs::AddJob(filler);
  (void)sentSinceLastCheck("location/event/job/update");

  // Long error texts use the reserve up.
  disk.Fill();
  bool usedUp = false;
  // Each error text differs by its leading number, since an unchanged error is neither sent nor
  // written. At 16 KiB each, the 1000 rounds bound the loop at about 16 MiB. usedUp turns true the
  // first time persistJobs reports that the jobs could not be stored.
  for (int i = 0; i < 1000 && !usedUp; ++i) {
    jobs::UpdateJobStatus("p_filler", "ERROR", -1, std::to_string(i) + std::string(16 * 1024, 'x'));
    usedUp = !jobs::persistJobs();
  }
  ASSERT_TRUE(usedUp);
  // Drains every queued message, waiting up to 100 ms for each, so the filler's updates cannot be
  // mistaken for the end.
  while (client_->Next(100ms).type != "<nothing>") {
  }

  // The stop itself succeeds and the job is ended in memory. Yet no update is sent, only the error
  // sound plays (with no device), and the stored file still shows the order recording.
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_1", 0));
  EXPECT_EQ(jobs::CopyJob("p_run")->status, "EXTRACTING");
  EXPECT_FALSE(sentSinceLastCheck("location/event/job/update"));
  ASSERT_TRUE(sounds.WaitForPlays(1));
  EXPECT_EQ(sounds.Plays(), (std::vector<fakes::FakeSoundPlayer::Play>{{"system_error", ""}}));
  EXPECT_EQ(testsupport::StoredJobs(disk.path())["p_run"]["status"], "RECORDING");

  disk.Free();
  // With room again, the next commit stores the pending end and sends it.
  ASSERT_TRUE(jobs::persistJobs());
  const base::Time end = jobs::CopyJob("p_run")->endTime;
  ws::Message sent = client_->Next();
  // Other jobs' updates may come first. Up to three more messages are read looking for p_run's,
  // stopping early on a message whose value is not an object.
  for (int i = 0; i < 3 && sent.value.is_object() && sent.value.value("proofId", "") != "p_run"; ++i) {
    sent = client_->Next();
  }
  EXPECT_EQ(sent.value.value("status", ""), "EXTRACTING") << sent.value;
  EXPECT_EQ(sent.value.value("endTime", ""), base::FormatRFC3339Nano(end)) << sent.value;
  const nlohmann::json stored = testsupport::StoredJobs(disk.path());
  EXPECT_EQ(stored["p_run"]["status"], "EXTRACTING");
  EXPECT_EQ(stored["p_run"]["endTime"], base::FormatRFC3339Nano(end));
  // The late commit plays no sound: the count stays at the one error sound.
  EXPECT_EQ(sounds.Plays().size(), 1u);
  jobs::SetEventSeams(jobs::DefaultEventSeams());
}

TEST_F(JobUpdates, SettersSendAndWriteAnExistingJob) {
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = "p1";
  jobs::AddJob(job);
  // AddJob alone sends the new job to clients.
  auto added = sentSinceLastCheck("location/event/job/update");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->value["proofId"], "p1");

  markFiles();
  jobs::SetJobFilePath("p1", "/clips/p1.mp4");
  auto sent = sentSinceLastCheck("location/event/job/update");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->value["filePath"], "/clips/p1.mp4");
  EXPECT_TRUE(jobsWritten());

  const base::Time before = base::Now();
  // SetJobXXHash also stamps xxHashAt with the time of the call and sends an update; whether it is
  // written is not checked here.
  jobs::SetJobXXHash("p1", "00ff00ff00ff00ff");
  EXPECT_GE(jobs::CopyJob("p1")->xxHashAt, before);
  EXPECT_TRUE(sentSinceLastCheck("location/event/job/update"));

  markFiles();
  // Setters and status updates for an id the registry does not hold do nothing: no message is sent
  // and no job is made.
  jobs::SetJobMetadata("unknown", 10, 1.5);
  jobs::UpdateJobStatus("unknown", "SUCCESS", 100, "");
  EXPECT_FALSE(sentSinceLastCheck("location/event/job/update"));
  EXPECT_FALSE(jobsWritten());  // nothing changed, so nothing is written
  EXPECT_FALSE(jobs::CopyJob("unknown"));
}

TEST_F(JobUpdates, TranscodeJobStatusChangesFollowTheirRule) {
  struct Case {
    std::string name;
    std::chrono::milliseconds sinceSent;
    std::string newStatus;  // stored: "TRANSCODING", 40 %, 30 s left, started 10 s ago
    int newProgress;
    int newRemaining;
    bool sent;
    bool written;
    bool ended;
    int storedProgress;
    int storedRemaining;
  };
  // The rule the table pins down: UPLOADED and TRANSCODED end the job, setting its end time and a
  // duration counted from the start 10 s back, while CANCELLED is sent and written but does not
  // end it. Progress -1 keeps 40. A change of time left alone is sent only once the last send is
  // old enough, and it is never written. Repeating the stored values sends nothing.
  const Case cases[] = {
      {"UPLOADED ends the job", 1s, "UPLOADED", -1, 0, true, true, true, 40, 0},
      {"TRANSCODED ends the job", 1s, "TRANSCODED", 100, 0, true, true, true, 100, 0},
      {"CANCELLED does not", 1s, "CANCELLED", -1, 0, true, true, false, 40, 30},
      {"nothing new, long after the last send", 5s, "TRANSCODING", 40, 30, false, false, false, 40, 30},
      {"time left alone within 2 s", 1s, "TRANSCODING", 40, 25, false, false, false, 40, 25},
      {"time left alone after 2.5 s", 2500ms, "TRANSCODING", 40, 25, true, false, false, 40, 25},
      {"progress reaching 100", 1s, "TRANSCODING", 100, 0, true, true, false, 100, 0},
  };
  // One start time serves all cases, so every ended case's duration is at least 10 s and, as
  // checked below, under 20 s.
  const base::Time started = base::Now() - 10s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = "t1";
    jobs::AddTranscodeJob(job);
    jobs::ChangeTranscodeJob("t1", [&](models::TranscodeJob& j) {
      j.transcodeStatus = "TRANSCODING";
      j.transcodeProgress = 40;
      j.remainingSeconds = 30;
      j.transcodeStartTime = started;
      j.LastBroadcastAt = base::Now() - c.sinceSent;
      // updatedAt starts in the past along with the last send, so the check below can tell whether
      // the call moved it.
      j.updatedAt = j.LastBroadcastAt;
    });
    (void)sentSinceLastCheck("video/transcode/job/update");
    markFiles();
    const base::Time callTime = base::Now();

    jobs::UpdateTranscodeJobStatus("t1", c.newStatus, c.newProgress, c.newRemaining, "");

    auto sent = sentSinceLastCheck("video/transcode/job/update");
    EXPECT_EQ(sent.has_value(), c.sent);
    EXPECT_EQ(transcodeWritten(), c.written);
    auto stored = *jobs::CopyTranscodeJob("t1");
    EXPECT_EQ(stored.transcodeStatus, c.newStatus);
    EXPECT_EQ(stored.transcodeProgress, c.storedProgress);
    EXPECT_EQ(stored.remainingSeconds, c.storedRemaining);
    EXPECT_EQ(!base::IsZero(stored.transcodeEndTime), c.ended);
    if (c.ended) {
      EXPECT_GE(stored.transcodeEndTime, callTime);
      EXPECT_GE(stored.transcodeDuration, 10.0);
      EXPECT_LT(stored.transcodeDuration, 20.0);
    } else {
      EXPECT_EQ(stored.transcodeDuration, 0);
    }
    // updatedAt moves to the call time exactly in the cases that are sent.
    EXPECT_EQ(stored.updatedAt >= callTime, c.sent);
  }
}

TEST_F(JobUpdates, TranscodeListsAreNewestFirstWithFreshLinks) {
  // The hook fills in the job's playable link. The add message already carries that link, so the
  // hook runs before AddTranscodeJob sends.
  jobs::TranscodeLinksHook = [](const std::string& proofId) {
    jobs::ChangeTranscodeJob(proofId, [&](models::TranscodeJob& job) {
      job.playableUrl = "http://127.0.0.1:1984/api/video/playback?path=" + proofId;
    });
  };
  // Update times are spread around a fixed local time: b five minutes later, c five minutes
  // earlier.
  const base::Time ten = base::FromLocal(2025, 3, 1, 10, 0, 0);
  const std::pair<const char*, base::Time> updates[] = {{"a", ten}, {"b", ten + 5min}, {"c", ten - 5min}};
  for (const auto& [id, updatedAt] : updates) {
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = id;
    jobs::AddTranscodeJob(job);
    auto sent = sentSinceLastCheck("video/transcode/job/update");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->value["playableUrl"], std::string("http://127.0.0.1:1984/api/video/playback?path=") + id);
    // Clearing the link after the add lets the list below show that reading the list fills links
    // in again.
    jobs::ChangeTranscodeJob(id, [&](models::TranscodeJob& j) {
      j.updatedAt = updatedAt;
      j.playableUrl.clear();
    });
  }

  std::vector<std::string> order;
  // GetAllTranscodeJobs orders by updatedAt, newest first: b (+5 min), then a, then c (-5 min).
  // Each listed job's stored link has been filled again.
  for (const auto& job : jobs::GetAllTranscodeJobs()) {
    order.push_back(job->proofId);
    EXPECT_FALSE(jobs::CopyTranscodeJob(job->proofId)->playableUrl.empty());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  // GetTranscodeJob returns an empty result for an id that was never added.
  ASSERT_TRUE(jobs::GetTranscodeJob("a"));
  EXPECT_FALSE(jobs::GetTranscodeJob("zzz"));
}

TEST_F(JobUpdates, RemovingATranscodeJobCancelsItAndIsAlwaysAnnounced) {
  std::vector<std::string> cancelled;
  // The hook records each id it is asked to cancel; TearDown clears the hook before cancelled goes
  // out of scope.
  jobs::TranscodeCancelHook = [&](const std::string& proofId) { cancelled.push_back(proofId); };
  auto job = std::make_shared<models::TranscodeJob>();
  job->proofId = "t1";
  jobs::AddTranscodeJob(job);
  (void)sentSinceLastCheck("video/transcode/job/update");

  // held tells whether the registry had the job: t1 was added, never-added was not.
  for (const auto& [id, held] : {std::pair{"t1", true}, std::pair{"never-added", false}}) {
    SCOPED_TRACE(id);
    markFiles();
    jobs::RemoveTranscodeJob(id);
    // A removal is announced, and the cancel hook called, whether or not the job existed. The
    // message holds only the proofId.
    auto sent = sentSinceLastCheck("video/transcode/job/remove");
    ASSERT_TRUE(sent);
    EXPECT_EQ(api::EncodeJSON(sent->value), std::string(R"({"proofId":")") + id + R"("})");
    // Only a job the registry held has a removal to write.
    EXPECT_EQ(transcodeWritten(), held);
  }
  // Both ids reached the cancel hook, in call order.
  EXPECT_EQ(cancelled, (std::vector<std::string>{"t1", "never-added"}));
  // Saving folds the registry into the file; with t1 removed, the file holds an empty object.
  jobs::saveTranscodeJobs();
  EXPECT_EQ(ReadFile(dir_ / "transcode_jobs.json"), "{}");
}

}  // namespace
