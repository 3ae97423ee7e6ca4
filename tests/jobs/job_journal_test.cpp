// The journal beside each job file: what a start reads back from a file
// and a journal left as a crash may leave them, the writes that take the
// journal's lines into the file and when they come, and a process killed at
// any moment of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "jobs/event_jobs.h"
#include "jobs/job_journal.h"
#include "jobs/jobs.h"
#include "jobs/transcode_jobs.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

class JobJournals : public testing::Test {
 protected:
  void SetUp() override { jobs::LoadJobRegistries(); }

  std::filesystem::path file() const { return dir_ / "jobs.json"; }
  std::filesystem::path journal() const { return dir_ / "jobs.journal"; }

  // The status of every job in the registry.
  static std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> all;
    for (const auto& job : jobs::CopyAllJobs()) all[job.proofId] = job.status;
    return all;
  }
  // The status of every job in "jobs.json".
  std::map<std::string, std::string> statusesInTheFile() const {
    std::map<std::string, std::string> all;
    auto parsed = api::ParseJSON(ReadFile(file()));
    EXPECT_TRUE(parsed && parsed->is_object());
    if (!parsed || !parsed->is_object()) return all;
    for (const auto& [proofId, job] : parsed->items()) all[proofId] = job.value("status", "");
    return all;
  }
  std::vector<std::string> keptAside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".broken-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataDir_{"KIVANDOR_DATA_DIR", dir_.path().string()};
};

// The job manager's timings as they were before the test changed them.
struct RestoredTimings {
  jobs::JobTimings saved = jobs::CurrentJobTimings();
  ~RestoredTimings() { jobs::SetJobTimings(saved); }
};

// One journal line: the job as the journal holds it.
std::string line(const std::string& proofId, const std::string& status, const std::string& extra = "") {
  return R"({")" + proofId + R"(":{"proofId":")" + proofId + R"(","status":")" + status + "\"" + extra + "}}\n";
}

TEST_F(JobJournals, AStartLaysTheJournalOverTheFileAndWritesBothIntoTheFile) {
  const std::string file = R"({"p1": {"proofId": "p1", "status": "RECORDING"}, "p2": {"proofId": "p2", "status": "SUCCESS"}})";
  struct Case {
    std::string name;
    std::string file;  // "" for none
    std::string journal;
    std::map<std::string, std::string> loaded;
    bool keptAside = false;
  };
  const Case cases[] = {
      {"a journal newer than the file: a job ended, another began", file,
       line("p1", "EXTRACTING", R"(,"endTime":"2025-03-01T10:04:05+07:00")") + line("p3", "RECORDING"),
       {{"p1", "EXTRACTING"}, {"p2", "SUCCESS"}, {"p3", "RECORDING"}}},
      {"lines about the same job: the last one wins", file,
       line("p1", "EXTRACTING") + line("p1", "UPLOADING") + line("p3", "RECORDING") + line("p1", "SUCCESS"),
       {{"p1", "SUCCESS"}, {"p2", "SUCCESS"}, {"p3", "RECORDING"}}},
      {"a line cut short by a crash at the end is dropped", file,
       line("p3", "RECORDING") + R"({"p4":{"proofId":"p4","sta)",
       {{"p1", "RECORDING"}, {"p2", "SUCCESS"}, {"p3", "RECORDING"}}},
      {"a job taken out", file, R"({"p2":null})" "\n", {{"p1", "RECORDING"}}},
      {"lines the file already holds (a crash after the file was written)", file,
       line("p1", "RECORDING") + line("p2", "SUCCESS"), {{"p1", "RECORDING"}, {"p2", "SUCCESS"}}},
      {"no file, only a journal", "", line("p3", "RECORDING"), {{"p3", "RECORDING"}}},
      {"a broken line among good ones is left out and the journal kept aside", file,
       line("p3", "RECORDING") + "{\"p1\": 5\n" + line("p1", "EXTRACTING"),
       {{"p1", "EXTRACTING"}, {"p2", "SUCCESS"}, {"p3", "RECORDING"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : keptAside()) std::filesystem::remove(dir_ / name);
    std::filesystem::remove(this->file());
    if (!c.file.empty()) WriteFile(this->file(), c.file);
    WriteFile(journal(), c.journal);

    jobs::LoadJobRegistries();
    EXPECT_EQ(statuses(), c.loaded);
    EXPECT_EQ(statusesInTheFile(), c.loaded);
    EXPECT_EQ(ReadFile(journal()), "");
    const auto aside = keptAside();
    ASSERT_EQ(aside.size(), c.keptAside ? 1u : 0u);
    if (c.keptAside) {
      EXPECT_TRUE(aside[0].starts_with("jobs.journal.broken-")) << aside[0];
      EXPECT_EQ(ReadFile(dir_ / aside[0]), c.journal);
    }
  }
}

TEST_F(JobJournals, TheTranscodeJournalIsReadBackTheSameWay) {
  WriteFile(dir_ / "transcode_jobs.json", R"({"t1": {"proofId": "t1", "transcodeStatus": "TRANSCODING"}})");
  WriteFile(dir_ / "transcode_jobs.journal",
            R"({"t1":{"proofId":"t1","transcodeStatus":"UPLOADED"}})"
            "\n"
            R"({"t2":{"proofId":"t2","transcodeStatus":"DOWNLOADING","transcodeStartTime":"2025-03-01T10:04:05+07:00"}})"
            "\n");
  jobs::LoadJobRegistries();
  ASSERT_TRUE(jobs::CopyTranscodeJob("t1"));
  EXPECT_EQ(jobs::CopyTranscodeJob("t1")->transcodeStatus, "UPLOADED");
  ASSERT_TRUE(jobs::CopyTranscodeJob("t2"));
  // A job never sent takes its start time as its update time, from the journal too.
  EXPECT_EQ(jobs::CopyTranscodeJob("t2")->updatedAt, jobs::CopyTranscodeJob("t2")->transcodeStartTime);
  EXPECT_EQ(ReadFile(dir_ / "transcode_jobs.journal"), "");
  auto parsed = api::ParseJSON(ReadFile(dir_ / "transcode_jobs.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["t1"]["transcodeStatus"], "UPLOADED");
  EXPECT_TRUE(parsed->contains("t2"));
}

// Each written change adds one line; the write of the file takes them in
// and empties the journal, and a file that cannot be written leaves them.
TEST_F(JobJournals, TheLinesStayUntilTheFileHoldsThem) {
  // A folder that is not empty holds the temporary name: the file cannot be written.
  std::filesystem::create_directories(dir_ / "jobs.json.tmp" / "held");
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = "p1";
  job->status = "RECORDING";
  jobs::AddJob(job);
  jobs::UpdateJobStatus("p1", "EXTRACTING", 0, "");
  jobs::UpdateJobStatus("p1", "EXTRACTING", 50, "");  // progress alone is not written
  jobs::UpdateJobStatus("p1", "UPLOADING", 0, "");
  jobs::flushJobs();
  const std::string held = ReadFile(journal());
  EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 3) << held;
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::remove_all(dir_ / "jobs.json.tmp");
  jobs::saveJobs();
  EXPECT_EQ(ReadFile(journal()), "");
  EXPECT_EQ(statusesInTheFile(), (std::map<std::string, std::string>{{"p1", "UPLOADING"}}));
}

// The job of a new recording reaches the disk only with the commit that
// keeps the journal's reserve: neither another commit nor a fold of the
// journal into the file writes it before, so that a start that is then
// refused and taken back leaves no trace a restart would find.
TEST_F(JobJournals, ANewRecordingsJobReachesTheDiskOnlyWithItsOwnCommit) {
  auto job = [](const std::string& proofId, const std::string& status) {
    auto record = std::make_shared<models::ActiveEvent>();
    record->proofId = proofId;
    record->status = status;
    return record;
  };
  jobs::EnterRecordingJob(job("p_refused", "RECORDING"));
  jobs::AddJob(job("p_other", "ERROR"));
  EXPECT_EQ(ReadFile(journal()).find("p_refused"), std::string::npos);
  jobs::saveJobs();
  EXPECT_EQ(ReadFile(file()).find("p_refused"), std::string::npos);
  jobs::TakeBackRecordingJobs({"p_refused"});

  jobs::EnterRecordingJob(job("p_started", "RECORDING"));
  ASSERT_TRUE(jobs::persistRecordingStarts());
  EXPECT_NE(ReadFile(journal()).find("p_started"), std::string::npos);
  EXPECT_EQ(ReadFile(journal()).find("p_refused"), std::string::npos);
  jobs::saveJobs();
  EXPECT_EQ(statusesInTheFile(),
            (std::map<std::string, std::string>{{"p_other", "ERROR"}, {"p_started", "RECORDING"}}));
}

// A change costs its journal line: the journal is folded into the file (the
// whole file written with every change, the journal emptied) only once it
// holds JobTimings::journalFoldBytes, once its oldest line is
// JobTimings::journalFoldAge old, or when the job manager stops, and by size
// or age only once it holds as many bytes as the file; until then the file
// stays as it was.
TEST_F(JobJournals, TheJournalIsFoldedIntoTheFileOnlyOnceDue) {
  RestoredTimings restored;
  // Each change sets an error this long; its line is a little longer, so
  // that two lines stay under 2.5 times this and three pass it.
  constexpr uint64_t kErrorLength = 8000;
  constexpr int kCommits = 3;
  struct Case {
    std::string name;
    std::chrono::milliseconds foldAge;
    uint64_t foldBytes;
    bool stop;   // jobs::Stop() after the commits
    bool folds;  // the last commit, its age or the stop folds the journal
    size_t heldBytes = 0;  // another job this large in the file
  };
  const Case cases[] = {
      {"below the size and the age: only journaled", 1h, 1 << 20, false, false},
      {"the third line takes the journal past the size", 1h, kErrorLength * 5 / 2, false, true},
      {"past the size, but the file is larger", 1h, kErrorLength * 5 / 2, false, false, kErrorLength * 4},
      {"the oldest line grows older than the age", 1s, 1 << 20, false, true},
      {"the job manager stops", 1h, 1 << 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "fold_" + std::to_string(&c - cases);
    jobs::SetJobTimings(restored.saved);
    // Each case with a file of its own jobs only.
    (void)jobs::RemoveJobsIf([](const models::ActiveEvent&) { return true; });
    if (c.heldBytes > 0) {
      auto held = std::make_shared<models::ActiveEvent>();
      held->proofId = "held";
      held->error = std::string(c.heldBytes, 'h');
      jobs::EnterJob(held);
    }
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = proofId;
    job->status = "ERROR";
    jobs::EnterJob(job);
    // A write of the file also stops the age's timer of the case before,
    // which would otherwise keep its own age.
    jobs::saveJobs();
    const std::string before = ReadFile(file());
    ASSERT_EQ(ReadFile(journal()), "");

    jobs::JobTimings timings = restored.saved;
    timings.journalFoldAge = c.foldAge;
    timings.journalFoldBytes = c.foldBytes;
    jobs::SetJobTimings(timings);
    const auto firstCommit = std::chrono::steady_clock::now();
    std::string error;
    for (int commit = 1; commit <= kCommits; ++commit) {
      SCOPED_TRACE("commit " + std::to_string(commit));
      error = std::string(kErrorLength, 'x') + std::to_string(commit);
      jobs::UpdateJobStatus(proofId, "ERROR", -1, error);
      jobs::flushJobs();  // a write asked for by the commit has ended
      const std::string journaled = ReadFile(journal());
      const std::string written = ReadFile(file());
      // Seen before the age was up, even on a slow machine.
      const bool young = std::chrono::steady_clock::now() - firstCommit < c.foldAge;
      if ((commit < kCommits || !c.folds) && young) {
        EXPECT_TRUE(written == before) << "the file was written";
        EXPECT_EQ(std::count(journaled.begin(), journaled.end(), '\n'), commit);
      }
    }

    const auto folded = [&] {
      auto parsed = api::ParseJSON(ReadFile(file()));
      return ReadFile(journal()).empty() && parsed && parsed->is_object() && parsed->contains(proofId) &&
             (*parsed)[proofId].value("error", "") == error;
    };
    if (c.stop) {
      jobs::Stop();
      EXPECT_TRUE(folded());
    } else if (c.folds) {
      EXPECT_TRUE(testsupport::Eventually(folded, 10s));
    }
  }
}

// A fold whose file is written but whose new journal cannot have its
// reserve (a disk with room for the file only) keeps the journal as it was
// and waits for its next turn, the journal's age: neither a loop of its own
// nor the commits after it write the file again meanwhile. The end of the
// job manager still folds.
TEST_F(JobJournals, AFoldThatCannotRenewTheReserveWaitsForItsNextTurn) {
  RestoredTimings restored;
  testsupport::SmallDisk disk(dir_ / "small", 4 * jobs::kJobsJournalReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  jobs::LoadJobRegistries();
  auto job = std::make_shared<models::ActiveEvent>();
  job->proofId = "p1";
  job->status = "ERROR";
  jobs::AddJob(job);
  jobs::saveJobs();
  const auto file = disk.path() / "jobs.json";
  const auto journal = disk.path() / "jobs.journal";
  const auto spare = disk.path() / "spare";
  WriteFile(spare, std::string(64 * 1024, 's'));
  disk.Fill();
  std::filesystem::remove(spare);

  jobs::JobTimings timings = restored.saved;
  timings.journalFoldAge = 1h;
  timings.journalFoldBytes = 1;
  jobs::SetJobTimings(timings);
  // Two lines hold more than the file: the second asks for the fold.
  jobs::UpdateJobStatus("p1", "ERROR", -1, "first");
  jobs::UpdateJobStatus("p1", "ERROR", -1, "second");
  jobs::flushJobs();
  ASSERT_NE(ReadFile(file).find("second"), std::string::npos) << "the fold did not write the file";
  ASSERT_NE(ReadFile(journal), "") << "the new journal found room for its reserve";
  struct stat written{};
  ASSERT_EQ(::stat(file.c_str(), &written), 0);

  jobs::UpdateJobStatus("p1", "ERROR", -1, "third");
  jobs::flushJobs();
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino) << "the file was written again";
  EXPECT_EQ(ReadFile(file).find("third"), std::string::npos);
  EXPECT_NE(ReadFile(journal).find("third"), std::string::npos);

  disk.Free();
  jobs::Stop();
  EXPECT_NE(ReadFile(file).find("third"), std::string::npos);
  EXPECT_EQ(ReadFile(journal), "");
}

// Room held beyond the reserve (for the lines of an upload retry) is
// allocated while the disk has room, kept by a drop of folded lines, and
// taken by those lines once the disk is full, so that the reserve is whole
// after them; on a full disk no room is held.
TEST_F(JobJournals, RoomHeldBeyondTheReserveTakesItsLinesOnceTheDiskIsFull) {
  constexpr uint64_t kReserve = 64 * 1024;
  constexpr uint64_t kLine = 2 * 1024;
  testsupport::SmallDisk disk(dir_ / "small", 8 * kReserve);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string path = (disk.path() / "some.journal").string();
  jobs::JobJournal journal(kReserve);
  (void)journal.open(path, "some.journal");
  ASSERT_TRUE(journal.append(line("p0", "RECORDING")));
  ASSERT_TRUE(journal.holdRoom(3 * kLine));
  ASSERT_TRUE(journal.dropFolded(journal.size()));
  disk.Fill();

  for (int i = 1; i <= 3; ++i) {
    const std::string error = R"(,"error":")" + std::string(1900, 'x') + "\"";
    const std::string retried = line("p" + std::to_string(i), "ERROR", error);
    ASSERT_LE(retried.size(), kLine);
    ASSERT_TRUE(journal.append(retried)) << i;
  }
  struct stat held{};
  ASSERT_EQ(::stat(path.c_str(), &held), 0);
  EXPECT_GE(static_cast<uint64_t>(held.st_blocks) * 512 - static_cast<uint64_t>(held.st_size), kReserve);
  journal.releaseRoom(3 * kLine);
  EXPECT_FALSE(journal.holdRoom(8 * kLine));
}

// Lines appended while the file was being written are not in it: they stay
// when the lines the file took in leave the journal, and the journal goes
// on from them.
TEST_F(JobJournals, LinesWrittenDuringAWriteOfTheFileStay) {
  jobs::JobJournal journal;
  const std::string path = (dir_ / "some.journal").string();
  EXPECT_TRUE(journal.open(path, "some.journal").lines.empty());
  ASSERT_TRUE(journal.append(line("p1", "RECORDING") + line("p2", "RECORDING")));
  const uint64_t folded = journal.size();
  ASSERT_TRUE(journal.append(line("p1", "EXTRACTING")));
  journal.dropFolded(folded);
  EXPECT_EQ(ReadFile(path), line("p1", "EXTRACTING"));
  ASSERT_TRUE(journal.append(line("p2", "EXTRACTING")));
  EXPECT_EQ(ReadFile(path), line("p1", "EXTRACTING") + line("p2", "EXTRACTING"));
  journal.dropFolded(journal.size());
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE(journal.append(line("p3", "RECORDING")));
  EXPECT_EQ(ReadFile(path), line("p3", "RECORDING"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Read again, a line cut short at the end is cut off the file, so that
  // the next line starts on a line of its own.
  journal.close();
  WriteFile(path, line("p3", "RECORDING") + R"({"p4":{"pro)");
  const auto content = journal.open(path, "some.journal");
  EXPECT_EQ(content.lines.size(), 1u);
  EXPECT_TRUE(content.cutShort);
  ASSERT_TRUE(journal.append(line("p4", "RECORDING")));
  EXPECT_EQ(ReadFile(path), line("p3", "RECORDING") + line("p4", "RECORDING"));
}

// A process killed at any moment, inside a write of the file or between
// that write and the emptying of the journal included, leaves files from
// which a start reads every change that was made durable before the kill.
TEST_F(JobJournals, AProcessKilledAtAnyMomentKeepsEveryDurableChange) {
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    auto job = std::make_shared<models::ActiveEvent>();
    job->proofId = "proof_" + std::to_string(i);
    job->status = "ERROR";
    jobs::EnterJob(job);
  }
  jobs::saveJobs();
  jobs::flushJobs();

  const std::string temporary = (dir_ / "jobs.json.tmp").string();
  int killedInsideAWrite = 0;
  // Each kill comes a moment after a write of the file began: inside it,
  // around its rename, or while the journal is being emptied.
  for (const auto extraWait : {0us, 0us, 200us, 1000us, 3000us, 10000us}) {
    SCOPED_TRACE(extraWait.count());
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      // Each round makes one change durable and says so; every third round
      // also writes the whole file.
      for (int64_t round = 1;; ++round) {
        jobs::ChangeJob("proof_0", [&](models::ActiveEvent& job) { job.fileSize = round; });
        if (round % 3 == 0) {
          jobs::saveJobs();
        } else {
          jobs::persistJobs();
        }
        if (::write(reports[1], &round, sizeof round) != sizeof round) ::_exit(1);
      }
    }
    ::close(reports[1]);
    int64_t durable = 0;
    while (durable < 4 && ::read(reports[0], &durable, sizeof durable) == sizeof durable) {
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::access(temporary.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    const auto until = std::chrono::steady_clock::now() + extraWait;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (::access(temporary.c_str(), F_OK) == 0) ++killedInsideAWrite;
    for (int64_t round = 0; ::read(reports[0], &round, sizeof round) == sizeof round;) durable = round;
    ::close(reports[0]);

    jobs::LoadJobRegistries();
    ASSERT_EQ(jobs::CopyAllJobs().size(), static_cast<size_t>(kJobs));
    EXPECT_GE(jobs::CopyJob("proof_0")->fileSize, durable);
    std::filesystem::remove(temporary);
  }
  // The kills did land inside writes.
  EXPECT_GT(killedInsideAWrite, 0);
}

}  // namespace
