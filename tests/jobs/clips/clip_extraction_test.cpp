// The cut of an event's clip from a real capture history: one-minute
// segments and webcam chunks made by FFmpeg, named and dated as the capture
// writes them, in a fixed time zone (UTC+7); the clip is recorded on the
// cloud stand-in and handed on, or the job ends with the translated error.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json.h"
#include "app/app.h"
#include "app/scratch.h"
#include "base/partial_file.h"
#include "capture/history.h"
#include "clips_world.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "i18n/i18n.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "media/compression.h"
#include "media/storage.h"
#include "platform/process.h"
#include "support/history_media.h"
#include "support/scratch_folders.h"
#include "support/small_disk.h"
#include "support/stored_jobs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clips::Camera;
using clips::Station;
using nlohmann::json;
using testsupport::MediaKind;

base::Time at(int hour, int minute, int second) { return base::FromLocal(2025, 3, 1, hour, minute, second); }

std::string message(std::string_view code) { return i18n::T("", code).Message; }

class ClipExtraction : public clips::ClipsTest {
 protected:
  // The history around 10:00: minute 58 and 59 of hour 09 and minute 00 of
  // hour 10, plus an empty file that claims a part of the window.
  void hourBoundaryHistory(const std::string& cameraId) {
    putSegment(cameraId, at(9, 58, 0));
    putSegment(cameraId, at(9, 59, 0));
    putSegment(cameraId, at(10, 0, 0));
    const fs::path empty = fs::path(capture::GetCameraStorageDir(cameraId, at(10, 0, 0))) / "rec_00-20.ts";
    testsupport::WriteFile(empty, "");
    testsupport::SetModified(empty, at(10, 0, 40));
  }

  std::string target(const std::string& proofId) { return (storage() / "2025/03/01" / (proofId + ".mp4")).string(); }

  // The cut reads the path to FFmpeg from the tools folder: the script takes
  // FFmpeg's place there for the rest of the test.
  void wrapFFmpeg(const std::string& script) {
    const fs::path tools = dir_ / "tools";
    fs::create_directories(tools);
    for (const char* name : {"ffmpeg", "ffmpeg_legacy"}) {
      testsupport::WriteFile(tools / name, script);
      fs::permissions(tools / name, fs::perms::owner_all);
    }
    toolsFolder_ = std::make_unique<testsupport::ScopedEnv>("KIVANDOR_LIBS_DIR", tools.string());
  }

  std::unique_ptr<testsupport::ScopedEnv> toolsFolder_;
};

TEST_F(ClipExtraction, AWindowAcrossTheHourJoinsTheTailOfOneSegmentAndTheHeadOfTheNext) {
  configure({Camera("cam_h", 2)}, {Station("loc_1", {"cam_h"})});
  hourBoundaryHistory("cam_h");
  knownProof("proof-hour");
  auto event = endedEvent("proof-hour", "cam_h", at(9, 59, 58), target("proof-hour"));

  jobs::extractAndQueueEventClip(event, at(10, 0, 30));
  const models::ActiveEvent job = waitForStatus("proof-hour", {"SUCCESS", "ERROR"});

  // Window 09:59:55 to 10:00:33 (a margin of the 2-second key-frame
  // interval and a second): 5 s of minute 59 and 33 s of minute 00.
  ASSERT_EQ(job.status, "SUCCESS") << job.error;
  EXPECT_EQ(job.progress, 100);
  EXPECT_EQ(job.endTime, at(10, 0, 30));
  EXPECT_EQ(job.filePath, target("proof-hour"));
  const double probed = testsupport::ProbeSeconds(job.filePath);
  EXPECT_NEAR(probed, 38, 1.5);
  EXPECT_NEAR(job.duration, probed, 0.01);
  EXPECT_EQ(job.fileSize, static_cast<int64_t>(fs::file_size(job.filePath)));
  EXPECT_EQ(job.xxHash, uploader::CalculateFileXXHash(job.filePath).value());

  // The cloud heard what the file holds, in local mode too.
  const json recorded = clips::Cloud().api().ProofVideo("proof-hour")["recorded"];
  EXPECT_NEAR(recorded["duration"].get<double>(), job.duration, 1e-9);
  EXPECT_EQ(recorded["fileSize"], job.fileSize);
  EXPECT_EQ(recorded["xxhash"], job.xxHash);
  EXPECT_EQ(recorded["videoCodec"], "h264");
  EXPECT_EQ(recorded["sourceType"], "rtsp");
  EXPECT_EQ(recorded["width"], 160);

  // Handed to the compression queue to be measured, not uploaded; the cut's
  // temporary folder (under a name with a quote) is gone.
  const auto compression = media::GetCompressionStatus(job.filePath);
  ASSERT_TRUE(compression);
  EXPECT_EQ(compression->status, "success");
  EXPECT_FALSE(uploader::GetUploadState(job.filePath));
  EXPECT_EQ(cutLeftovers(), std::vector<std::string>{});
}

// A one-minute segment that began in the hour before the window's start
// (its capture started 20 seconds before the hour) holds that start: the
// cut reads the hour folder before the window's too, also across midnight.
TEST_F(ClipExtraction, ASegmentThatBeganInTheHourBeforeTheWindowIsCut) {
  struct Case {
    std::string name;
    base::Time hour;  // the hour the window begins in
  };
  const std::vector<Case> cases = {
      {"at an hour", at(10, 0, 0)},
      {"at midnight", base::FromLocal(2025, 3, 2, 0, 0, 0)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "proof-before-" + std::to_string(++index);
    fs::remove_all(capture::HistoryRoot());
    configure({Camera("cam_b")}, {Station("loc_1", {"cam_b"})});
    putSegment("cam_b", c.hour - 20s, c.hour + 40s);
    knownProof(proofId);
    // The window: 4 to 26 seconds into the hour.
    auto event = endedEvent(proofId, "cam_b", c.hour + 5s, target(proofId));

    jobs::extractAndQueueEventClip(event, c.hour + 25s);
    const models::ActiveEvent job = waitForStatus(proofId, {"SUCCESS", "ERROR"});

    ASSERT_EQ(job.status, "SUCCESS") << job.error;
    EXPECT_NEAR(testsupport::ProbeSeconds(job.filePath), 22, 1.5);
  }
}

TEST_F(ClipExtraction, WebcamChunksAreCutIntoAClipNamedAfterTheEventWhenNoPathWasGiven) {
  configure({Camera("cam_w")}, {Station("loc_1", {"cam_w"})});
  knownProof("proof-web");
  const base::Time start = at(14, 30, 10);
  const int64_t startMs = start.UnixSeconds() * 1000;
  const fs::path hour = capture::GetCameraStorageDir("cam_w", start);
  // An MP4 chunk from a second before the start, a WebM chunk after it and
  // an MP4 chunk after that; a ".bin" chunk and an empty chunk are not media
  // of the clip.
  testsupport::PutMedia(hour / fmt::format("chunk_{}_00000001.mp4", startMs - 1000), MediaKind::Mp4Chunk,
                        {.seconds = 2}, start + 1s);
  // Last written at its own start: it still counts as 2 seconds.
  testsupport::PutMedia(hour / fmt::format("chunk_{}_00000002.webm", startMs + 1000), MediaKind::WebmChunk,
                        {.seconds = 2}, start + 1s);
  testsupport::PutMedia(hour / fmt::format("chunk_{}_00000003.bin", startMs + 3000), MediaKind::Mp4Chunk,
                        {.seconds = 2}, start + 5s);
  testsupport::PutMedia(hour / fmt::format("chunk_{}_00000005.mp4", startMs + 3000), MediaKind::Mp4Chunk,
                        {.seconds = 2}, start + 5s);
  testsupport::WriteFile(hour / fmt::format("chunk_{}_00000004.mp4", startMs + 5000), "");

  auto event = endedEvent("proof-web", "cam_w", start, "");
  jobs::ChangeJob(*event, [](models::ActiveEvent& job) { job.code = "SPX/77"; });
  jobs::extractAndQueueEventClip(event, start + 8s);
  const models::ActiveEvent job = waitForStatus("proof-web", {"SUCCESS", "ERROR"});

  ASSERT_EQ(job.status, "SUCCESS") << job.error;
  const std::string name =
      fmt::format("proof-web_packing_SPX_77_{}_0_single_{}.mp4", start.UnixSeconds(), start.time_since_epoch().count());
  EXPECT_EQ(job.filePath, (storage() / "2025/03/01" / name).string());
  // Three chunks of 2 s in a window of 10 s: the cloud is told the 6
  // seconds the clip holds, not the window.
  const double probed = testsupport::ProbeSeconds(job.filePath);
  EXPECT_NEAR(probed, 6, 0.6);
  EXPECT_NEAR(job.duration, probed, 0.01);
  const std::string codecs = [&] {
    auto ran = platform::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              job.filePath},
                             30s);
    return ran ? ran->out : "";
  }();
  EXPECT_EQ(codecs, "h264\n");
}

TEST_F(ClipExtraction, AJobThatCannotBeCutEndsWithTheTranslatedReason) {
  struct Case {
    std::string name;
    std::function<void(ClipExtraction&)> history;
    std::string camera;  // "" : the station has no camera
    base::Time end;
    std::string code;
    base::Time storedEnd;
  };
  const std::vector<Case> cases = {
      {"no history at all", [](ClipExtraction&) {}, "cam_f", at(10, 0, 30), "EVENT_ERROR_NO_SEGMENTS", at(10, 0, 30)},
      {"an event 50 minutes long is cut as one of 30", [](ClipExtraction&) {}, "cam_f", at(10, 49, 58),
       "EVENT_ERROR_NO_SEGMENTS", at(10, 29, 58)},
      {"only an empty file in the window",
       [](ClipExtraction&) {
         const fs::path empty = fs::path(capture::GetCameraStorageDir("cam_f", at(10, 0, 0))) / "rec_00-00.ts";
         testsupport::WriteFile(empty, "");
         testsupport::SetModified(empty, at(10, 1, 0));
       },
       "cam_f", at(10, 0, 30), "EVENT_ERROR_NO_RELEVANT_SEGMENTS", at(10, 0, 30)},
      {"segments outside the window",
       [](ClipExtraction& test) {
         test.putSegment("cam_f", at(9, 30, 0));
         test.putSegment("cam_f", at(10, 5, 0));
       },
       "cam_f", at(10, 0, 30), "EVENT_ERROR_NO_RELEVANT_SEGMENTS", at(10, 0, 30)},
      {"a segment FFmpeg cannot read",
       [](ClipExtraction&) {
         const fs::path broken = fs::path(capture::GetCameraStorageDir("cam_f", at(10, 0, 0))) / "rec_00-00.ts";
         testsupport::WriteFile(broken, std::string(4096, 'x'));
         testsupport::SetModified(broken, at(10, 1, 0));
       },
       "cam_f", at(10, 0, 30), "EVENT_ERROR_NO_CLIPS", at(10, 0, 30)},
      {"a station without cameras", [](ClipExtraction&) {}, "", at(10, 0, 30), "EVENT_ERROR_NO_CAMERA",
       at(10, 0, 30)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "proof-fail-" + std::to_string(++index);
    fs::remove_all(capture::HistoryRoot());
    configure({Camera("cam_f")}, {Station("loc_1", c.camera.empty() ? std::vector<std::string>{} : std::vector{c.camera})});
    c.history(*this);
    auto event = endedEvent(proofId, c.camera, at(9, 59, 58), target(proofId));

    jobs::extractAndQueueEventClip(event, c.end);

    const auto job = jobs::CopyJob(proofId).value();
    EXPECT_EQ(job.status, "ERROR");
    EXPECT_EQ(job.error, message(c.code));
    EXPECT_EQ(job.endTime, c.storedEnd);
    EXPECT_FALSE(fs::exists(target(proofId)));
    EXPECT_EQ(cutLeftovers(), std::vector<std::string>{});
  }
}

// The storage disk runs out of room: before the cut, so that its parts
// cannot be written (FFmpeg fails on a long part, and ends well leaving a
// short one empty), or once the parts are cut, before the join. The job
// says which disk to free, and nothing of the cut is left on it. Nothing of
// the cut needs the data disk.
TEST_F(ClipExtraction, ACutThatRunsOutOfRoomSaysTheStorageDiskIsFull) {
  testsupport::SmallDisk disk(storage(), 8 * 1024 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  configure({Camera("cam_d", 2), Camera("cam_t")}, {Station("loc_1", {"cam_d"}), Station("loc_2", {"cam_t"})});
  hourBoundaryHistory("cam_d");
  putSegment("cam_t", at(10, 0, 0), std::nullopt, {.kbps = 20});
  const fs::path filler = storage() / "filler";
  const auto fillAtTheJoin = [&] {
    wrapFFmpeg(fmt::format("#!/bin/sh\n"
                           "case \"$*\" in *concat*) cat /dev/zero > '{}' 2>/dev/null ;; esac\n"
                           "exec /usr/bin/ffmpeg \"$@\"\n",
                           filler.string()));
  };
  struct Case {
    std::string name;
    std::function<void()> fill;
    std::string camera;
    base::Time start, end;
  };
  // A window of 38 s across the hour, and one of 5 s at 20 kbit/s.
  const std::vector<Case> cases = {
      {"full before the cut", [&] { disk.Fill(); }, "cam_d", at(9, 59, 58), at(10, 0, 30)},
      {"full before the cut of a short clip", [&] { disk.Fill(); }, "cam_t", at(10, 0, 10), at(10, 0, 13)},
      {"full once the parts are cut", fillAtTheJoin, "cam_d", at(9, 59, 58), at(10, 0, 30)},
  };
  const std::string reason =
      "No space left on device on the storage disk (" + (storage() / "2025/03/01").string() + ")";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "proof-full-" + std::to_string(++index);
    knownProof(proofId);
    c.fill();
    auto event = endedEvent(proofId, c.camera, c.start, target(proofId));

    jobs::extractAndQueueEventClip(event, c.end);
    const models::ActiveEvent job = waitForStatus(proofId, {"SUCCESS", "ERROR"});

    EXPECT_EQ(job.status, "ERROR");
    EXPECT_EQ(job.error, i18n::T("", "EVENT_ERROR_EXTRACTION_FAILED", {{"error", reason}}).Message);
    EXPECT_FALSE(fs::exists(target(proofId)));
    EXPECT_EQ(cutLeftovers(), std::vector<std::string>{});
    disk.Free();
    fs::remove(filler);
    toolsFolder_.reset();
  }
}

// A proof holds its event: pictures for at least half of the window (and a
// second), read from the packets of the segments, not from their names and
// last writes. A camera that stalled during the event, or whose first
// picture came just before its end, leaves a clip that shows nothing of it.
TEST_F(ClipExtraction, AClipThatHoldsLittleOfItsEventEndsWithTheCamerasReason) {
  struct Case {
    std::string name;
    int segmentSecond;     // the segment's start: 10:00:<second>
    std::string pictures;  // the moments of the segment that hold pictures
    std::string status;
    std::string covered;  // of the 32-second window, as the reason gives it
  };
  const std::vector<Case> cases = {
      {"a 20-second stall in the middle of the event", 0, "not(between(t,12,31.99))", "ERROR", "12.0"},
      {"a camera whose first picture came a second before the end", 34, "", "ERROR", "2.0"},
      {"a stall of a few seconds", 0, "not(between(t,15,20.99))", "SUCCESS", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "proof-little-" + std::to_string(++index);
    fs::remove_all(capture::HistoryRoot());
    configure({Camera("cam_s")}, {Station("loc_1", {"cam_s"})});
    knownProof(proofId);
    putSegment("cam_s", at(10, 0, c.segmentSecond), at(10, 1, 0), {.pictures = c.pictures});
    // The window: 10:00:04 to 10:00:36.
    auto event = endedEvent(proofId, "cam_s", at(10, 0, 5), target(proofId));

    jobs::extractAndQueueEventClip(event, at(10, 0, 35));
    const models::ActiveEvent job = waitForStatus(proofId, {"SUCCESS", "ERROR"});

    ASSERT_EQ(job.status, c.status) << job.error;
    if (c.status == "ERROR") {
      EXPECT_EQ(job.error, i18n::T("", "EVENT_ERROR_MOSTLY_NO_VIDEO", {{"covered", c.covered}, {"window", "32"}})
                               .Message);
      EXPECT_FALSE(fs::exists(target(proofId)));
    } else {
      EXPECT_TRUE(fs::exists(target(proofId)));
    }
    EXPECT_EQ(cutLeftovers(), std::vector<std::string>{});
  }
}

// A capture the service stopped with it at the event's end (an exit, an
// update) films nothing after that end: the window the clip is judged by
// ends there, and a camera whose first picture came late still keeps its
// proof. A camera that stopped sending before the end while its capture ran
// on still has that time counted. The window: 10:00:02 to 10:00:18.
TEST_F(ClipExtraction, AWindowIsJudgedOnlyUpToWhereTheServiceStoppedItsCapture) {
  // The camera's first picture came at 10:00:08, three seconds into the order.
  struct Case {
    std::string name;
    testsupport::MediaShape shape;
    base::Time lastWrite;
    std::string status;
    std::string covered, window;  // as the reason gives them
  };
  const std::vector<Case> cases = {
      {"the capture stopped at the end", {.seconds = 7}, at(10, 0, 15), "SUCCESS", "", ""},
      {"the camera stopped sending before the end", {.pictures = "lt(t,4)"}, at(10, 1, 8), "ERROR", "4.0", "16"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proofId = "proof-stopped-" + std::to_string(++index);
    fs::remove_all(capture::HistoryRoot());
    configure({Camera("cam_e", 2)}, {Station("loc_1", {"cam_e"})});
    knownProof(proofId);
    putSegment("cam_e", at(10, 0, 8), c.lastWrite, c.shape);
    auto event = endedEvent(proofId, "cam_e", at(10, 0, 5), target(proofId));

    jobs::extractAndQueueEventClip(event, at(10, 0, 15));
    const models::ActiveEvent job = waitForStatus(proofId, {"SUCCESS", "ERROR"});

    ASSERT_EQ(job.status, c.status) << job.error;
    if (c.status == "ERROR") {
      EXPECT_EQ(job.error,
                i18n::T("", "EVENT_ERROR_MOSTLY_NO_VIDEO", {{"covered", c.covered}, {"window", c.window}}).Message);
    } else {
      EXPECT_GT(testsupport::ProbeSeconds(target(proofId)), 6);
    }
  }
}

// The cloud's answer to the clip's record decides a cloud-mode clip, not a
// local one; a recorded cloud clip goes through compression to the upload.
TEST_F(ClipExtraction, TheCloudRecordAndTheSaveModeDecideWhereTheClipGoes) {
  struct Case {
    std::string mode;
    bool recordFails;
    std::string status;
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"cloud", false, "SUCCESS", true},
      {"cloud", true, "ERROR", false},
      {"local", true, "SUCCESS", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string proofId = "proof-mode-" + std::to_string(++index);
    SCOPED_TRACE(c.mode + (c.recordFails ? ", record refused" : ", recorded"));
    configure({Camera("cam_m", 2)}, {Station("loc_1", {"cam_m"})}, [&](models::AppSettings& settings) {
      settings.saveMode = c.mode;
      settings.deleteFileAfterUpload = true;
    });
    if (index == 1) hourBoundaryHistory("cam_m");
    knownProof(proofId);
    if (c.recordFails) {
      clips::Cloud().Script("/api/proof-videos/" + proofId + "/recorded",
                            {500, R"({"code":"INTERNAL","error":{"message":"database down"}})"});
    }
    auto event = endedEvent(proofId, "cam_m", at(9, 59, 58), target(proofId));

    jobs::extractAndQueueEventClip(event, at(10, 0, 30));
    const models::ActiveEvent job = waitForStatus(proofId, {"SUCCESS", "ERROR"});

    EXPECT_EQ(job.status, c.status) << job.error;
    EXPECT_EQ(job.isCloud, c.uploaded);
    EXPECT_EQ(clips::Cloud().store().Object(proofId + ".mp4").has_value(), c.uploaded);
    if (c.uploaded) {
      // Uploaded whole, then deleted as the settings ask.
      EXPECT_EQ(clips::Cloud().store().Object(proofId + ".mp4")->size(), static_cast<size_t>(job.fileSize));
      EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(target(proofId)); }, 10s));
    } else if (c.status == "ERROR") {
      EXPECT_NE(job.error.find("database down"), std::string::npos) << job.error;
      EXPECT_FALSE(media::GetCompressionStatus(target(proofId)));
    } else {
      EXPECT_TRUE(fs::exists(target(proofId)));
    }
  }
}

// A wrapper of FFmpeg notes when each cut's FFmpeg runs start and end.
TEST_F(ClipExtraction, NoMoreThanThreeCutsRunAtOnce) {
  const fs::path runs = dir_ / "runs.log";
  wrapFFmpeg(fmt::format(
      "#!/bin/sh\n"
      "for a in \"$@\"; do case \"$a\" in *.partial-*) cut=$(echo \"$a\" | sed 's|.*/\\.\\([^/]*\\)\\.mp4\\.partial-.*|\\1|');; esac; done\n"
      "echo \"start $cut $(date +%s%N)\" >> '{0}'\n"
      "sleep 0.2\n"
      "/usr/bin/ffmpeg \"$@\"; rc=$?\n"
      "echo \"end $cut $(date +%s%N)\" >> '{0}'\n"
      "exit $rc\n",
      runs.string()));
  configure({Camera("cam_q", 2)}, {Station("loc_1", {"cam_q"})});
  hourBoundaryHistory("cam_q");

  std::vector<std::thread> cuts;
  for (int i = 1; i <= 4; ++i) {
    const std::string proofId = fmt::format("q{}", i);
    knownProof(proofId);
    auto event = endedEvent(proofId, "cam_q", at(9, 59, 58), target(proofId));
    cuts.emplace_back([event] { jobs::extractAndQueueEventClip(event, at(10, 0, 30)); });
  }
  for (auto& cut : cuts) cut.join();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(waitForStatus(fmt::format("q{}", i), {"SUCCESS", "ERROR"}).status, "SUCCESS");

  // Each cut's span, from its first FFmpeg start to its last end.
  std::map<std::string, std::pair<int64_t, int64_t>> spans;
  std::ifstream log(runs);
  for (std::string what, cut; log >> what >> cut;) {
    int64_t nanos = 0;
    log >> nanos;
    auto [it, added] = spans.try_emplace(cut, nanos, nanos);
    if (what == "start") it->second.first = std::min(it->second.first, nanos);
    if (what == "end") it->second.second = std::max(it->second.second, nanos);
  }
  ASSERT_EQ(spans.size(), 4u);
  size_t most = 0;
  for (const auto& [cut, span] : spans) {
    size_t running = 0;
    for (const auto& [other, otherSpan] : spans) running += otherSpan.first <= span.first && span.first < otherSpan.second;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 3u);
}

// A recording's job is on the disk (in the journal beside "jobs.json")
// before it is sent; by the time the first FFmpeg run of its cut starts, the
// disk holds it, so that a crash during the cut leaves it there to be cut
// again. The cut here waits on a timer, as the cut of an ended event does.
TEST_F(ClipExtraction, TheJobIsOnTheDiskBeforeItsClipIsCut) {
  const fs::path dataDir = fs::path(app::UserConfigDir());
  const fs::path seen = dir_ / "at-first-cut";
  wrapFFmpeg(fmt::format(
      "#!/bin/sh\n"
      "if [ ! -e '{1}/done' ]; then mkdir -p '{1}'; cp '{0}/jobs.json' '{0}/jobs.journal' '{1}/' 2>/dev/null; "
      "touch '{1}/done'; fi\n"
      "exec /usr/bin/ffmpeg \"$@\"\n",
      dataDir.string(), seen.string()));
  configure({Camera("cam_j", 2)}, {Station("loc_1", {"cam_j"})});
  hourBoundaryHistory("cam_j");
  knownProof("proof-kept");

  auto event = std::make_shared<models::ActiveEvent>();
  event->proofId = "proof-kept";
  event->locationId = "loc_1";
  event->cameraId = "cam_j";
  event->code = "SPX-KEPT";
  event->startTime = at(9, 59, 58);
  event->status = std::string(models::kJobRecording);
  event->filePath = target("proof-kept");
  jobs::EnterJob(event);
  jobs::PublishJob("proof-kept");
  jobs::extractEventClipLater(event, at(10, 0, 30));

  EXPECT_EQ(waitForStatus("proof-kept", {"SUCCESS", "ERROR"}).status, "SUCCESS");
  const nlohmann::json atCut = testsupport::StoredJobs(seen);
  ASSERT_TRUE(atCut.is_object());
  ASSERT_TRUE(atCut.contains("proof-kept")) << atCut.dump();
  EXPECT_EQ(atCut["proof-kept"]["code"], "SPX-KEPT");
}

// The cut's parts are written in a hidden folder beside the clip, which
// another instance's start-up sweep of the storage folder leaves alone
// while the cut runs. The clip is joined under its partial name and takes
// its own only when whole; nothing of the cut stays.
TEST_F(ClipExtraction, StartUpSweepsLeaveARunningCutAloneAndTheClipAppearsWhole) {
  const fs::path state = dir_ / "held";
  fs::create_directories(state);
  // The first part is held once cut; the join once it has written the clip.
  wrapFFmpeg(fmt::format(
      "#!/bin/sh\n"
      "/usr/bin/ffmpeg \"$@\"; rc=$?\n"
      "case \"$*\" in\n"
      "  *part_0.ts*) touch '{0}/cut'; while [ ! -e '{0}/go-cut' ]; do sleep 0.05; done ;;\n"
      "  *concat*) touch '{0}/join'; while [ ! -e '{0}/go-join' ]; do sleep 0.05; done ;;\n"
      "esac\n"
      "exit $rc\n",
      state.string()));
  configure({Camera("cam_s", 2)}, {Station("loc_1", {"cam_s"})});
  hourBoundaryHistory("cam_s");
  knownProof("proof-swept");
  auto event = endedEvent("proof-swept", "cam_s", at(9, 59, 58), target("proof-swept"));
  std::thread cut([event] { jobs::extractAndQueueEventClip(event, at(10, 0, 30)); });

  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(state / "cut"); }, 60s));
  const std::vector<std::string> folders = cutLeftovers();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::path(folders[0]).parent_path(), fs::path(target("proof-swept")).parent_path());
  EXPECT_TRUE(fs::path(folders[0]).filename().string().starts_with(".proof-swept.mp4.partial-")) << folders[0];
  {
    testsupport::ScopedEnv otherInstance("KIVANDOR_DATA_DIR", (dir_ / "other instance").string());
    EXPECT_EQ(media::RemoveAbandonedOutputs(), 0);
  }
  EXPECT_TRUE(fs::exists(fs::path(folders[0]) / "part_0.ts"));
  testsupport::WriteFile(state / "go-cut", "");

  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(state / "join"); }, 60s));
  EXPECT_FALSE(fs::exists(target("proof-swept")));
  testsupport::WriteFile(state / "go-join", "");
  cut.join();
  const models::ActiveEvent job = waitForStatus("proof-swept", {"SUCCESS", "ERROR"});
  ASSERT_EQ(job.status, "SUCCESS") << job.error;
  EXPECT_NEAR(testsupport::ProbeSeconds(job.filePath), 38, 1.5);
  EXPECT_EQ(cutLeftovers(), std::vector<std::string>{});
  for (const auto& entry : fs::directory_iterator(fs::path(target("proof-swept")).parent_path())) {
    EXPECT_FALSE(base::IsPartialFileName(entry.path().filename().string())) << entry.path();
  }
}

TEST(ConcatList, AQuoteInAPathIsEscapedAndSegmentNamesAreRead) {
  EXPECT_EQ(jobs::concatListLine("/tmp/o'clock/part_0.ts"), "file '/tmp/o'\\''clock/part_0.ts'\n");
  EXPECT_EQ(jobs::concatListLine("/tmp/plain/part_1.ts"), "file '/tmp/plain/part_1.ts'\n");

  testsupport::ScopedTimeZone zone("<+07>-7");
  struct Case {
    std::string path;
    std::optional<base::Time> start;
    int seconds;
  };
  const std::vector<Case> cases = {
      {"/h/cam_1/2025/03/01/09/rec_59-40.ts", at(9, 59, 40), 60},
      {"/h/cam_1/2025/12/31/23/rec_05-00.ts", base::FromLocal(2025, 12, 31, 23, 5, 0), 60},
      {"/h/cam_1/2025/03/01/09/chunk_1740798000123_00000007.webm", base::Time::FromUnix(1740798000, 123000000), 2},
      {"/h/cam_1/2025/03/01/09/chunk_0_00000001.mp4", std::nullopt, 0},
      {"/h/cam_1/2025/03/01/09/chunk_1740798000123.mp4", std::nullopt, 0},
      {"/h/cam_1/2025/03/01/xx/rec_59-40.ts", std::nullopt, 0},
      {"/h/cam_1/2025/03/01/09/rec_59.ts", std::nullopt, 0},
      {"/h/cam_1/2025/03/01/09/clip.ts", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto timing = jobs::mediaSegmentTiming(c.path);
    ASSERT_EQ(timing.has_value(), c.start.has_value()) << c.path;
    if (!timing) continue;
    EXPECT_EQ(timing->start, *c.start) << c.path;
    EXPECT_EQ(timing->length, std::chrono::seconds(c.seconds)) << c.path;
  }
}

}  // namespace
