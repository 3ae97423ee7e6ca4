// Proof videos brought to their target stage by the transcoder's worker with
// the real FFmpeg on generated clips, against the cloud stand-in.

#include "video/transcoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "base/env.h"
#include "base/partial_file.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "fakes/cloud_video.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "support/counting_listener.h"
#include "support/held_ffmpeg.h"
#include "support/hub_client.h"
#include "support/scratch_folders.h"
#include "support/stored_jobs.h"
#include "support/wait.h"
#include "uploader/uploader.h"
#include "video_world.h"

namespace videotest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The partial files (outputs being written) in a folder.
std::vector<std::string> partialsIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::IsPartialFileName(it->path().filename().string())) found.push_back(it->path().string());
  }
  return found;
}

class Transcoder : public VideoTest {
 protected:
  Reply transcode(const std::string& proofId, const std::string& stage) {
    return post("/api/video/transcode", {{"proofId", proofId}, {"targetStage", stage}});
  }
  // Nothing of a pass is left: no downloaded source in the scratch folder,
  // nothing in the machine's temporary folder.
  bool temporaryIsEmpty() const {
    return fs::is_empty(temporary()) && testsupport::ScratchFolders(app::UserConfigDir(), "transcode_").empty();
  }
};

TEST_F(Transcoder, AnH265ProofIsEncodedIntoItsDateFolder) {
  const std::string id = freshId("hevc");
  seedProof(id, "single", "hevc", ClipBytes({"hevc", 320, 240, 2}));
  const Reply reply = transcode(id, "local");
  ASSERT_EQ(reply.status, 200) << reply.json;
  EXPECT_EQ(reply.data(),
            json({{"status", "queued"}, {"message", "Video transcode job has been queued"}, {"proofId", id}}));

  const models::TranscodeJob job = waitForStatus(id, kEnded);
  EXPECT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
  EXPECT_EQ(job.transcodeProgress, 100);
  const fs::path output = day() / (id + "_transcode.mp4");
  EXPECT_EQ(job.transcodeFilePath, output.string());
  const VideoFacts facts = Probe(output);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 320);
  EXPECT_NEAR(facts.seconds, 2, 0.2);
  EXPECT_EQ(job.transcodeHash, *uploader::CalculateFileXXHash(output.string()));
  // The downloaded source went into a private folder that is gone now.
  EXPECT_TRUE(temporaryIsEmpty());
  EXPECT_TRUE(ffmpegChildren().empty());
  const Reply status = get("/api/video/transcode/status?proofId=" + id);
  EXPECT_EQ(status.data().value("playableUrl", ""), jobs::PlaybackURL(output.string())) << status.json;
  EXPECT_EQ(status.data().value("/availableLinks/original_2"_json_pointer, ""), jobs::PlaybackURL(output.string()));

  // Asked again, the proof is there: nothing is queued.
  const Reply again = transcode(id, "local");
  EXPECT_EQ(again.data()["status"], "success");
  EXPECT_EQ(again.data()["message"], "Video already available at target stage");
}

TEST_F(Transcoder, AnH264ProofIsFetchedAsItIs) {
  const std::string id = freshId("avc");
  const std::string clip = ClipBytes({"h264", 320, 240, 2});
  seedProof(id, "single", "h264", clip);
  ASSERT_EQ(transcode(id, "local").status, 200);
  const models::TranscodeJob job = waitForStatus(id, kEnded);
  EXPECT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
  // The same bytes: never encoded again.
  EXPECT_EQ(testsupport::ReadFile(day() / (id + "_transcode.mp4")), clip);
}

TEST_F(Transcoder, TheCloudStageUploadsTheH264CopyAndEndsInSuccess) {
  const std::string id = freshId("tocloud");
  seedProof(id, "single", "hevc", ClipBytes({"hevc", 320, 240, 2}));
  testsupport::HubClient hub(RouterPort());
  const Reply reply = transcode(id, "cloud");
  ASSERT_EQ(reply.data()["status"], "queued") << reply.json;
  const models::TranscodeJob job = waitForStatus(id, kEnded);
  ASSERT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
  EXPECT_EQ(job.transcodeH264Id, id);

  // The copy is what the store holds, recorded as H.264 of this size.
  const fs::path output = day() / (id + "_transcode.mp4");
  EXPECT_EQ(Cloud().store().Object(id + ".mp4"), testsupport::ReadFile(output));
  const json recorded = Cloud().api().ProofVideo(id)["recorded"];
  EXPECT_EQ(recorded["videoCodec"], "h264");
  EXPECT_EQ(recorded["sourceType"], "transcode");
  EXPECT_EQ(recorded["fileSize"], fs::file_size(output));
  // The disk holds the end too, not the "UPLOADED" before it.
  json stored;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        stored = testsupport::StoredJobs(app::UserConfigDir(), "transcode_jobs");
        return stored.is_object() && stored[id]["transcodeStatus"] == "SUCCESS";
      },
      5s))
      << stored[id];
  EXPECT_EQ(stored[id]["transcodeH264Id"], id);
  const Reply status = get("/api/video/transcode/status?proofId=" + id);
  EXPECT_EQ(status.data()["transcodeStatus"], "SUCCESS");

  // The clients saw each stage of the job, the end included.
  std::set<std::string> seen;
  for (auto message = hub.NextWith("video/transcode/job/update", "proofId", id); message.type != "<nothing>";
       message = hub.NextWith("video/transcode/job/update", "proofId", id, 500ms)) {
    seen.insert(message.value.value("transcodeStatus", ""));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"TRANSCODING", "TRANSCODED", "UPLOADING", "UPLOADED", "SUCCESS"}));
}

TEST_F(Transcoder, FailuresEndTheJobWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> arrange;
    std::string stage;
    std::string wantPrefix;
    bool outputKept = false;  // the H.264 copy was complete before the failure
    std::string wantEnd = "";
  };
  const std::string clip = ClipBytes({"hevc", 320, 240, 2});
  // A program on this computer that the cloud's links must never reach.
  testsupport::CountingListener local;
  const std::string refusedLocal = "download refused: 127.0.0.1 is this computer (loopback)";
  const Case cases[] = {
      {"the metadata cannot be fetched",
       [](const std::string& id) {
         Cloud().Script(downloadPath(id),
                        fakes::CloudReply(503, R"({"code":"UNAVAILABLE","error":{"message":"down"}})"));
       },
       "local", "Không thể lấy thông tin video từ Cloud: Kivandor Cloud returned HTTP 503 (UNAVAILABLE): down"},
      {"no source anywhere", [&](const std::string& id) { seedProof(id, "single", "hevc"); }, "local",
       "Không tìm thấy video nguồn"},
      {"the object store answers 404",
       [&](const std::string& id) {
         seedProof(id, "single", "hevc", clip);
         Cloud().Script("/kivandor-proofs/" + id + ".mp4",
                        fakes::CloudReply(404, "<Error/>", {{"Content-Type", "application/xml"}}));
       },
       "local", "download failed: bad status: 404 Not Found"},
      {"a redirect to a local file",
       [&](const std::string& id) {
         seedProof(id, "single", "h264", clip);
         Cloud().Script("/kivandor-proofs/" + id + ".mp4",
                        fakes::CloudReply(302, "", {{"Location", "file:///etc/hostname"}}));
       },
       "local", "download failed: Get "},
      {"a link to this computer, off the cloud's origins",
       [&](const std::string& id) {
         const json reply = {{"code", "SUCCESS"},
                             {"data",
                              {{"url", local.url("/" + id + ".mp4")},
                               {"fileName", id + ".mp4"},
                               {"createdAt", kCreatedAt},
                               {"proofId", id},
                               {"cameraRole", "single"},
                               {"isCloud", true},
                               {"videoCodec", "h264"}}}};
         // Every ask for the proof's link gets that address.
         for (int i = 0; i < 6; ++i) Cloud().Script(downloadPath(id), fakes::CloudReply(200, reply.dump()));
       },
       "local", "download failed: Get \"" + local.url("/"), false, refusedLocal},
      {"a redirect of the storage to this computer",
       [&](const std::string& id) {
         seedProof(id, "single", "h264", clip);
         Cloud().Script("/kivandor-proofs/" + id + ".mp4",
                        fakes::CloudReply(302, "", {{"Location", local.url("/" + id + ".mp4")}}));
       },
       "local", "download failed: Get \"" + Cloud().storeURL(), false, refusedLocal},
      {"a link that stalls",
       [&](const std::string& id) {
         seedProof(id, "single", "h264", clip);
         Cloud().video().StallDownload(id, 100);
       },
       "local", "download failed: Get "},
      {"the upload address is refused",
       [&](const std::string& id) {
         seedProof(id, "single", "h264", clip);
         Cloud().Script("/api/proof-videos/" + id + "/upload-url",
                        fakes::CloudReply(500, R"({"code":"INTERNAL","error":{"message":"no"}})"));
       },
       "cloud", "upload failed: Kivandor Cloud returned HTTP 500 (INTERNAL): no", true},
      {"the recorded metadata is refused",
       [&](const std::string& id) {
         seedProof(id, "single", "h264", clip);
         Cloud().Script("/api/proof-videos/" + id + "/recorded",
                        fakes::CloudReply(409, R"({"code":"CONFLICT","error":{"message":"late"}})"));
       },
       "cloud", "metadata update failed: Kivandor Cloud returned HTTP 409 (CONFLICT): late", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = freshId("fail");
    // Jobs of the registry are worked on whatever made them.
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = id;
    job->transcodeStatus = "DOWNLOADING";
    job->targetStage = c.stage;
    jobs::AddTranscodeJob(job);
    c.arrange(id);
    video::EnqueueTranscode(id);
    const models::TranscodeJob ended = waitForStatus(id, kEnded);
    EXPECT_EQ(ended.transcodeStatus, "ERROR");
    EXPECT_TRUE(ended.transcodeError.starts_with(c.wantPrefix)) << ended.transcodeError;
    EXPECT_TRUE(ended.transcodeError.ends_with(c.wantEnd)) << ended.transcodeError;
    // A signed link's query never shows.
    EXPECT_EQ(ended.transcodeError.find("Signature"), std::string::npos) << ended.transcodeError;
    EXPECT_EQ(fs::exists(day() / (id + "_transcode.mp4")), c.outputKept);
  }
  Cloud().video().Release();
  EXPECT_EQ(local.accepted(), 0u);
}

// A second identical request while the pass encodes: the proof is not at
// its target yet (its output is not whole, and not under its name), so the
// job is left as it is, nothing is broadcast as done, and the proof is
// queued once more.
TEST_F(Transcoder, ASecondRequestWhileTheEncodeRunsLeavesTheJobAndQueuesTheProofAgain) {
  const std::string id = freshId("twice");
  seedProof(id, "single", "hevc", ClipBytes({"hevc", 320, 240, 2}));
  testsupport::HeldFFmpeg ffmpeg(base::Getenv("KIVANDOR_LIBS_DIR"), id + "_transcode.mp4.partial-");
  testsupport::HubClient hub(RouterPort());
  ASSERT_EQ(transcode(id, "local").data()["status"], "queued");
  ASSERT_TRUE(ffmpeg.WaitHeld());
  const fs::path output = day() / (id + "_transcode.mp4");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(partialsIn(day()).size(), 1u);
  const auto running = jobs::CopyTranscodeJob(id);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->transcodeStatus, "TRANSCODING");

  const Reply again = transcode(id, "local");
  EXPECT_EQ(again.data(), json({{"status", "queued"}, {"message", "Video transcode job has been queued"}, {"proofId", id}}));
  const auto after = jobs::CopyTranscodeJob(id);
  EXPECT_EQ(after->transcodeStatus, "TRANSCODING");
  EXPECT_EQ(after->transcodeProgress, running->transcodeProgress);
  for (auto message = hub.NextWith("video/transcode/job/update", "proofId", id, 500ms); message.type != "<nothing>";
       message = hub.NextWith("video/transcode/job/update", "proofId", id, 500ms)) {
    EXPECT_NE(message.value.value("transcodeStatus", ""), "SUCCESS") << message.value;
  }

  // The running pass ends with the whole output; the proof queued again is
  // taken up (its record asked for) and found done.
  const size_t asked = Cloud().Requests(downloadPath(id)).size();
  ffmpeg.Release();
  EXPECT_EQ(waitForStatus(id, kEnded).transcodeStatus, "SUCCESS");
  EXPECT_EQ(Probe(output).codec, "h264");
  EXPECT_TRUE(partialsIn(day()).empty());
  EXPECT_TRUE(Cloud().WaitForRequests(downloadPath(id), asked + 1, 30s));
  EXPECT_EQ(waitForStatus(id, kEnded).transcodeStatus, "SUCCESS");
}

TEST_F(Transcoder, AFailingHardwareEncoderIsReplacedByLibx264ForThatProof) {
  useEncoder("h264_nvenc");
  const std::string id = freshId("nvenc");
  seedProof(id, "single", "hevc", ClipBytes({"hevc", 320, 240, 2}));
  ASSERT_EQ(transcode(id, "local").status, 200);
  const models::TranscodeJob job = waitForStatus(id, kEnded);
  EXPECT_EQ(job.transcodeStatus, "SUCCESS") << job.transcodeError;
  EXPECT_EQ(Probe(day() / (id + "_transcode.mp4")).codec, "h264");
  // The proof keeps the software encoder; other proofs still get the
  // chosen one.
  EXPECT_EQ(video::getEncoderForJob(id), "libx264");
  EXPECT_EQ(video::getEncoderForJob(freshId("other")), "h264_nvenc");
}

TEST_F(Transcoder, CancellingARunningEncodeLeavesNothingBehind) {
  const std::string id = freshId("cancel");
  seedProof(id, "single", "hevc", ClipBytes({"hevc", 1280, 720, 30}), {{"recorded", {{"duration", 30}}}});
  ASSERT_EQ(transcode(id, "local").status, 200);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto job = jobs::CopyTranscodeJob(id);
        return job && job->transcodeStatus == "TRANSCODING" && !ffmpegChildren().empty();
      },
      120s));
  const Reply reply = post("/api/video/transcode/cancel", {{"proofId", id}});
  EXPECT_EQ(reply.data(), json({{"status", "success"}, {"message", "Job cancellation request sent"}, {"proofId", id}}));

  EXPECT_TRUE(testsupport::Eventually([] { return ffmpegChildren().empty(); }, 10s));
  EXPECT_TRUE(testsupport::Eventually([&] { return temporaryIsEmpty(); }, 10s));
  std::this_thread::sleep_for(300ms);  // what the pass would still have written
  const auto job = jobs::CopyTranscodeJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->transcodeStatus, "CANCELLED");
  EXPECT_EQ(job->transcodeError, "Cancelled by user");
  EXPECT_FALSE(fs::exists(day() / (id + "_transcode.mp4")));

  // A cancelled job asked again through the transcode route stays so: the
  // worker skips it.
  Cloud().ClearRequests();
  EXPECT_EQ(transcode(id, "local").data()["status"], "queued");
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(id), 2, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(jobs::CopyTranscodeJob(id)->transcodeStatus, "CANCELLED");
}

TEST_F(Transcoder, AJobRemovedWhileItWaitsIsNotMadeAgain) {
  // The worker is held on a slow metadata call while the proof waits, far
  // longer than queueing and removing it takes even on a busy machine.
  const std::string blocker = freshId("blocker");
  Cloud().SetLatency(downloadPath(blocker), 8s);
  video::EnqueueTranscode(blocker);
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(blocker), 1, 10s));
  const std::string id = freshId("removed");
  seedProof(id, "single", "h264", ClipBytes({}));
  ASSERT_EQ(transcode(id, "local").data()["status"], "queued");
  const Reply removed = post("/api/video/transcode/remove", {{"proofId", id}});
  EXPECT_EQ(removed.data()["message"], "Job removed successfully");

  // The worker takes the proof up (its record is fetched) and leaves it.
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(id), 2, 60s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(jobs::CopyTranscodeJob(id));
  EXPECT_FALSE(fs::exists(day() / (id + "_transcode.mp4")));

  // Asked for again, it is worked on as usual.
  ASSERT_EQ(transcode(id, "local").data()["status"], "queued");
  EXPECT_EQ(waitForStatus(id, kEnded).transcodeStatus, "SUCCESS");
}

TEST_F(Transcoder, AFullQueueDropsTheProofAndEndsItsJob) {
  // The worker is held on a slow metadata call while 50 proofs wait.
  const std::string blocker = freshId("blocker");
  Cloud().SetLatency(downloadPath(blocker), 3s);
  video::EnqueueTranscode(blocker);
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(blocker), 1, 10s));
  auto addJob = [](const std::string& proofId) {
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = proofId;
    job->transcodeStatus = "DOWNLOADING";
    job->targetStage = "local";
    jobs::AddTranscodeJob(job);
  };
  std::vector<std::string> waiting;
  for (size_t i = 0; i < video::kTranscodeQueueCapacity; ++i) {
    waiting.push_back(freshId("waiting"));
    if (i == 0) addJob(waiting.back());
    video::EnqueueTranscode(waiting.back());
  }
  const std::string dropped = freshId("dropped");
  addJob(dropped);
  video::EnqueueTranscode(dropped);
  const auto after = jobs::CopyTranscodeJob(dropped);
  EXPECT_EQ(after->transcodeStatus, "ERROR");
  EXPECT_EQ(after->transcodeError, "transcode queue is full");
  // A proof asked for again while it still waits loses only the repeat.
  video::EnqueueTranscode(waiting.front());
  const auto stillWaiting = jobs::CopyTranscodeJob(waiting.front());
  EXPECT_EQ(stillWaiting->transcodeStatus, "DOWNLOADING");
  EXPECT_EQ(stillWaiting->transcodeError, "");

  // The 50 are taken in the order they came.
  ASSERT_TRUE(Cloud().WaitForRequests(downloadPath(waiting.back()), 1, 30s));
  std::vector<std::string> asked;
  for (const auto& request : Cloud().Requests()) {
    for (const auto& id : waiting) {
      if (request.path == downloadPath(id)) asked.push_back(id);
    }
  }
  EXPECT_EQ(asked, waiting);
  EXPECT_TRUE(Cloud().Requests(downloadPath(dropped)).empty());
}

}  // namespace
}  // namespace videotest
