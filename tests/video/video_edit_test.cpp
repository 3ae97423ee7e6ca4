// Edits of two cameras' proof videos through the edit route and the
// transcoder's worker, with the real FFmpeg on generated clips.

#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/transcode_jobs.h"
#include "support/wait.h"
#include "video/timings.h"
#include "video/transcoder.h"
#include "video_world.h"

namespace videotest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixture for edits of a main camera's proof together with its sub camera's proof.
class VideoEdit : public VideoTest {
 protected:
  // A main camera's proof (640x360, 2 s) and its sub camera's (320x240,
  // 3 s), both recorded here in H.264.
  std::pair<std::string, std::string> twoCameras() {
    // Fresh ids keep the jobs of different cases in one test apart.
    const std::string main = freshId("main"), sub = freshId("sub");
    // The records link both ways: the main lists the sub in subProofIds, and the sub names the
    // main as parentProofId. No video is given, so neither record is in the cloud. The clips exist
    // only on disk, written by putClip.
    seedProof(main, "main", "h264", "", {{"subProofIds", {sub}}, {"recorded", {{"duration", 2}}}});
    seedProof(sub, "sub", "h264", "", {{"parentProofId", main}, {"recorded", {{"duration", 3}}}});
    putClip(main, ClipBytes({"h264", 640, 360, 2}));
    putClip(sub, ClipBytes({"h264", 320, 240, 3}));
    return {main, sub};
  }
};

// Each case runs on a new pair of proofs. Both the direct output path and the probed codec, size
// and length are checked. The cases that combine both clips expect 3 s, the length of the longer
// sub clip, while stamping the main clip alone keeps its 2 s.
TEST_F(VideoEdit, EachLayoutGivesAPlayableVideoOfItsSize) {
  struct Case {
    std::string name;
    bool onSubProof;  // the edit is asked for the sub camera's proof
    json request;
    std::string suffix;
    int width, height;
    double seconds;
  };
  // "VSTACK" is sent in capitals, and the vstacked output is still expected. The pip texts include
  // a quote, an empty line, a backslash, a percent sign and "%{pts}", and the edit must still
  // succeed.
  const Case cases[] = {
      {"side by side", false, {{"layout", "hstack"}, {"widthPct", 50}}, "_hstacked.mp4", 1920, 624, 3},
      {"one above the other", false, {{"layout", "VSTACK"}, {"widthPct", 50}}, "_vstacked.mp4", 1088, 1424, 3},
      {"picture in picture with the operator's lines",
       false,
       {{"layout", "pip"}, {"overlayPosition", "bottom-right"}, {"texts", {"Don't: fragile", "", "C:\\x 50% %{pts}"}}},
       "_piped.mp4",
       640,
       360,
       3},
      {"no width: the main video stamped", false, {{"layout", "hstack"}, {"widthPct", 0}}, "_stamped.mp4", 640, 360, 2},
      {"the sub camera's job: the main video is the background", true, {{"layout", "pip"}}, "_piped.mp4", 640, 360, 3},
      {"swapped: the job's own video is the background",
       true,
       {{"layout", "pip"}, {"swapVideo", true}},
       "_piped.mp4",
       320,
       240,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [main, sub] = twoCameras();
    // For the sub camera cases, the edit is asked for the sub proof, and the job and its output
    // file are named after that proof.
    const std::string proofId = c.onSubProof ? sub : main;
    json body = c.request;
    body["proofId"] = proofId;
    // The sub camera's record names no other proof: the request does.
    if (c.onSubProof) body["subProofId"] = main;
    const Reply reply = post("/api/video/edit", body);
    ASSERT_EQ(reply.status, 200) << reply.json;
    EXPECT_EQ(reply.data(),
              json({{"status", "queued"}, {"message", "Video edit job has been queued"}, {"proofId", proofId}}));

    // The wait is for any ending status, so an ERROR fails at once with the job's error text
    // instead of waiting out the timeout.
    const models::TranscodeJob job = waitForStatus(proofId, kEnded);
    ASSERT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
    const fs::path output = day() / (proofId + c.suffix);
    EXPECT_EQ(job.transcodeFilePath, output.string());
    const VideoFacts facts = Probe(output);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
    // Lengths are compared with a 0.2 s tolerance.
    EXPECT_NEAR(facts.seconds, c.seconds, 0.2);

    // Asked again, the edit is there.
    const Reply again = post("/api/video/edit", body);
    EXPECT_EQ(again.data()["status"], "exists");
  }
  // After every case has ended, no FFmpeg child process may be left running.
  EXPECT_TRUE(ffmpegChildren().empty());
}

// The configured encoder is h264_nvenc. The job must still succeed, and afterwards the encoder
// recorded for the proof must be libx264. widthPct 0 makes it the stamped output.
TEST_F(VideoEdit, AFailingHardwareEncoderEditsAgainWithLibx264) {
  useEncoder("h264_nvenc");
  const auto [main, sub] = twoCameras();
  ASSERT_EQ(post("/api/video/edit", {{"proofId", main}, {"widthPct", 0}}).status, 200);
  const models::TranscodeJob job = waitForStatus(main, kEnded);
  EXPECT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
  EXPECT_EQ(Probe(day() / (main + "_stamped.mp4")).codec, "h264");
  EXPECT_EQ(video::getEncoderForJob(main), "libx264");
}

// The sub proof has neither a clip nor a cloud video, so the edit can only wait for it. The 800 ms
// limit makes it give up quickly.
TEST_F(VideoEdit, AnEditWaitsForItsSubVideoAndGivesUp) {
  video::VideoTimings timings = video::CurrentVideoTimings();
  timings.subVideoWaitLimit = 800ms;
  video::SetVideoTimings(timings);
  const std::string main = freshId("main"), sub = freshId("sub");
  seedProof(main, "main", "h264", "", {{"subProofIds", {sub}}});
  seedProof(sub, "sub", "h264");  // neither on the disk nor in the store
  putClip(main, ClipBytes({"h264", 640, 360, 2}));

  // Asked twice: still one re-queue at a time.
  ASSERT_EQ(post("/api/video/edit", {{"proofId", main}}).status, 200);
  ASSERT_EQ(post("/api/video/edit", {{"proofId", main}}).status, 200);
  // The wait is for ERROR alone, within 30 s, rather than for any ending status.
  const models::TranscodeJob job = waitForStatus(main, {"ERROR"}, 30s);
  EXPECT_EQ(job.transcodeError, "sub video not available locally");
  EXPECT_FALSE(fs::exists(day() / (main + "_piped.mp4")));
  // A pass queued before the give-up may still run; nothing after it.
  const size_t asked = testsupport::SettledCount([&] { return Cloud().Requests(downloadPath(main)).size(); }, 600ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Cloud().Requests(downloadPath(main)).size(), asked) << "the worker still takes the proof up";
}

// The job is placed in the registry already CANCELLED and then queued directly. The requests are
// cleared just before that, so only requests from this queueing are counted.
TEST_F(VideoEdit, ACancelledEditIsNotRunByTheWorker) {
  const auto [main, sub] = twoCameras();
  auto job = std::make_shared<models::TranscodeJob>();
  job->proofId = main;
  job->transcodeStatus = "CANCELLED";
  job->targetStage = "local";
  job->editParams = models::VideoEditParams{true, "pip", sub, "tl", 30, {}, false, false};
  jobs::AddTranscodeJob(job);
  Cloud().ClearRequests();
  video::EnqueueTranscode(main);
  // Two download requests for the main proof show the worker has looked at the proof. The extra
  // 500 ms gives it time to change the status if it were going to.
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(main), 2, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(jobs::CopyTranscodeJob(main)->transcodeStatus, "CANCELLED");
  EXPECT_FALSE(fs::exists(day() / (main + "_piped.mp4")));
}

}  // namespace
}  // namespace videotest
