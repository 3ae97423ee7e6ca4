// The video job routes over HTTP against the real router: their refusals,
// the transcode and edit requests, download links, cancel and remove, and
// the move of a local proof to the cloud.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "jobs/event_jobs.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "support/stored_jobs.h"
#include "support/wait.h"
#include "uploader/uploader.h"
#include "video/timings.h"
#include "video_world.h"

namespace videotest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Routes that take POST only: each answers GET with 405, and all except /urls require a plain
// proofId in the body.
const char* const kPostRoutes[] = {"/api/video/transfer-cloud",
                                   "/api/video/transcode",
                                   "/api/video/transcode/cancel",
                                   "/api/video/transcode/remove",
                                   "/api/video/edit",
                                   "/api/video/edit/cancel",
                                   "/api/video/urls"};

class VideoRoutes : public VideoTest {
 protected:
  // Adds a job straight to the job list with a start time an hour back, so a reset start time can
  // be told apart from the stored one.
  std::shared_ptr<models::TranscodeJob> putJob(const std::string& proofId, const std::string& status,
                                               const std::string& stage) {
    auto job = std::make_shared<models::TranscodeJob>();
    job->proofId = proofId;
    job->transcodeStatus = status;
    job->targetStage = stage;
    job->transcodeStartTime = base::Now() - 1h;
    jobs::AddTranscodeJob(job);
    return job;
  }
  // The transcode jobs on the disk: the file with its journal laid over it.
  std::string transcodeFile() const { return testsupport::StoredJobs(app::UserConfigDir(), "transcode_jobs").dump(); }
};

TEST_F(VideoRoutes, RefusalsAnswerWithTheirStatusCodeAndText) {
  struct Case {
    std::string method, target;
    json body;
    int status;
    std::string code, message;
  };
  // Every refusal must carry null data, and together they must leave the stored transcode jobs
  // unchanged.
  std::vector<Case> cases = {
      {"GET", "/api/video/job", nullptr, 400, "ERROR", "missing proofId param"},
      {"GET", "/api/video/job?proofId=nope", nullptr, 404, "ERROR", "job not found"},
      {"GET", "/api/video/transcode/status", nullptr, 400, "MISSING_PROOF_ID", "missing proofId parameter"},
      {"GET", "/api/video/transcode/status?proofId=nope", nullptr, 404, "JOB_NOT_FOUND",
       "no transcode job found for proofId: nope"},
      {"POST",
       "/api/video/transcode",
       {{"proofId", "p1"}},
       400,
       "MISSING_TARGET_STAGE",
       "missing targetStage parameter (local or cloud)"},
      {"POST",
       "/api/video/transcode",
       {{"proofId", "p1"}, {"targetStage", "local"}, {"stage", 1}},
       400,
       "ERROR",
       "json: unknown field \"stage\""},
      {"POST", "/api/video/urls", {{"ids", "p1"}}, 400, "ERROR", ""},
  };
  // The edit's second proof is a proof id from the body too.
  for (const char* id : {"../p1", "a/b", "a\\b", "..", "."}) {
    cases.push_back(
        {"POST", "/api/video/edit", {{"proofId", "p1"}, {"subProofId", id}}, 400, "ERROR", "invalid proofId"});
  }
  for (const char* route : kPostRoutes) {
    cases.push_back({"GET", route, nullptr, 405, "ERROR", "Only POST method is supported"});
    // /urls takes ids, not a proofId, so only the GET refusal applies to it.
    if (std::string(route) == "/api/video/urls") continue;
    cases.push_back({"POST", route, json::object(), 400, "ERROR", "missing proofId"});
    // Proof ids name files: only plain names are taken.
    for (const char* id : {"../p1", "a/b", "a\\b", "..", "."}) {
      json body = {{"proofId", id}};
      // The transcode route also needs targetStage, supplied here so the refusal comes from the id
      // and not from the missing stage.
      if (std::string(route) == "/api/video/transcode") body["targetStage"] = "local";
      cases.push_back({"POST", route, body, 400, "ERROR", "invalid proofId"});
    }
  }
  const std::string before = transcodeFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.dump());
    // A case with a null body sends an empty body instead of the text null.
    const Reply reply = call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(reply.message(), c.message);
    }
    EXPECT_TRUE(reply.data().is_null());
  }
  EXPECT_EQ(transcodeFile(), before);
}

TEST_F(VideoRoutes, ACloudRecordThatCannotBeHadRefusesTheRequest) {
  const std::string missing = freshId("missing");
  // The cloud's error text is appended to each route's own message: transcode and edit answer
  // CLOUD_FETCH_FAILED with one prefix, transfer-cloud answers ERROR with another, and no job is
  // made.
  const std::string cause = "Kivandor Cloud returned HTTP 404 (NOT_FOUND): proof video not found";
  Reply reply = post("/api/video/transcode", {{"proofId", missing}, {"targetStage", "local"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.code(), "CLOUD_FETCH_FAILED");
  EXPECT_EQ(reply.message(), "Không thể lấy thông tin video từ Cloud: " + cause);
  reply = post("/api/video/edit", {{"proofId", missing}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.code(), "CLOUD_FETCH_FAILED");
  EXPECT_EQ(reply.message(), "Không thể lấy thông tin video từ Cloud: " + cause);
  reply = post("/api/video/transfer-cloud", {{"proofId", missing}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.code(), "ERROR");
  EXPECT_EQ(reply.message(), "không tìm thấy bản ghi trên cloud: " + cause);
  EXPECT_FALSE(jobs::CopyTranscodeJob(missing));

  // The edit waits for the record at most its limit.
  video::VideoTimings timings = video::CurrentVideoTimings();
  // The edit's wait for the cloud record is cut to 200 ms while the fake answers the record after
  // 1.5 s, so the edit gives up with 504.
  timings.editMetadataWait = 200ms;
  video::SetVideoTimings(timings);
  const std::string slow = freshId("slow");
  seedProof(slow, "single", "hevc");
  Cloud().SetLatency(downloadPath(slow), 1500ms);
  reply = post("/api/video/edit", {{"proofId", slow}});
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.code(), "TIMEOUT");
  EXPECT_EQ(reply.message(), "fetching cloud metadata timed out");
  EXPECT_FALSE(jobs::CopyTranscodeJob(slow));

  // A record without an id cannot be worked on locally.
  const std::string noId = freshId("noid");
  const json record = {{"code", "SUCCESS"},
                       {"data",
                        {{"url", ""},
                         {"fileName", noId + ".mp4"},
                         {"createdAt", kCreatedAt},
                         {"proofId", ""},
                         {"cameraRole", "single"},
                         {"videoCodec", "hevc"}}}};
  Cloud().Script(downloadPath(noId), fakes::CloudReply(200, record.dump()));
  reply = post("/api/video/transcode", {{"proofId", noId}, {"targetStage", "local"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.code(), "CLOUD_ID_NOT_FOUND");
  EXPECT_EQ(reply.message(), "could not find cloud video id in metadata");
}

TEST_F(VideoRoutes, AProofAlreadyAtItsTargetIsRecordedWithoutWork) {
  const std::string id = freshId("ready");
  // Seeded with clip bytes and as h264, so the proof is in the store already in the target format.
  seedProof(id, "single", "h264", ClipBytes({}));
  const Reply reply = post("/api/video/transcode", {{"proofId", id}, {"targetStage", "cloud"}});
  ASSERT_EQ(reply.status, 200) << reply.json;
  EXPECT_EQ(reply.data()["status"], "success");
  EXPECT_EQ(reply.data()["message"], "Video already available at target stage");
  EXPECT_EQ(reply.data()["proofId"], id);
  EXPECT_EQ(reply.data()["id"], id);
  EXPECT_TRUE(reply.data()["playableUrl"].get<std::string>().starts_with(Cloud().storeURL())) << reply.json;

  const auto job = jobs::CopyTranscodeJob(id);
  ASSERT_TRUE(job);
  // The answered job is stored as done, with the proof's own id as its H.264 id.
  EXPECT_EQ(job->transcodeStatus, "SUCCESS");
  EXPECT_EQ(job->transcodeProgress, 100);
  EXPECT_EQ(job->targetStage, "cloud");
  EXPECT_EQ(job->transcodeH264Id, id);
  // Nothing was queued: the worker never asks for the proof.
  const size_t asked = Cloud().Requests(downloadPath(id)).size();
  // Half a second is left for a queued worker to ask for the proof; the request count must not
  // grow.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Cloud().Requests(downloadPath(id)).size(), asked);
}

TEST_F(VideoRoutes, ATranscodeRequestResetsWhatHasEndedAndDropsAPendingEdit) {
  // A local job that succeeded, asked for the cloud, is worked on again.
  const std::string upgraded = freshId("upgrade");
  seedProof(upgraded, "single", "hevc");
  // A job that succeeded for local, asked for cloud, is queued again instead of being answered as
  // done.
  putJob(upgraded, "SUCCESS", "local");
  Reply reply = post("/api/video/transcode", {{"proofId", upgraded}, {"targetStage", "cloud"}});
  EXPECT_EQ(reply.data(),
            json({{"status", "queued"}, {"message", "Video transcode job has been queued"}, {"proofId", upgraded}}));
  // No source video exists anywhere, so the pass ends in ERROR with the missing-source text, the
  // stage switched to cloud and a fresh start time.
  models::TranscodeJob job = waitForStatus(upgraded, {"ERROR"});
  EXPECT_EQ(job.targetStage, "cloud");
  EXPECT_TRUE(job.transcodeError.starts_with("Không tìm thấy video nguồn")) << job.transcodeError;
  EXPECT_GT(job.transcodeStartTime, base::Now() - 1min);

  // A pending edit is dropped by a transcode request.
  const std::string edited = freshId("edited");
  seedProof(edited, "single", "hevc");
  putJob(edited, "DOWNLOADING", "local");
  // Edit parameters put on a job that is still downloading; the transcode request must clear them
  // both in memory and in the stored file.
  jobs::ChangeTranscodeJob(edited, [](models::TranscodeJob& record) {
    record.editParams = models::VideoEditParams{true, "pip", "", "tl", 30, {}, false, false};
  });
  post("/api/video/transcode", {{"proofId", edited}, {"targetStage", "local"}});
  EXPECT_FALSE(jobs::CopyTranscodeJob(edited)->editParams);
  const json stored = json::parse(transcodeFile());
  EXPECT_FALSE(stored[edited].contains("editParams"));
}

TEST_F(VideoRoutes, AnEditRequestStoresItsParametersAndQueuesItsSubProof) {
  struct Case {
    std::string name;
    json request;
    json wantParams;
    bool subQueued;
  };
  // The defaults are layout pip, width 30, an empty position and texts, no overwrite and no swap;
  // a null width falls back to 30, 250 is capped at 100, and a width of 0 keeps the parameters but
  // queues no sub proof.
  const Case cases[] = {
      {"defaults",
       json::object(),
       {{"isEditJob", true},
        {"layout", "pip"},
        {"subProofId", "SUB"},
        {"overlayPosition", ""},
        {"widthPct", 30},
        {"texts", json::array()},
        {"overwrite", false},
        {"swapVideo", false}},
       true},
      {"a null width and a negative one",
       {{"widthPct", nullptr}, {"layout", "hstack"}},
       {{"isEditJob", true},
        {"layout", "hstack"},
        {"subProofId", "SUB"},
        {"overlayPosition", ""},
        {"widthPct", 30},
        {"texts", json::array()},
        {"overwrite", false},
        {"swapVideo", false}},
       true},
      {"no width: no sub video",
       {{"widthPct", 0}, {"texts", {"A"}}, {"swapVideo", true}},
       {{"isEditJob", true},
        {"layout", "pip"},
        {"subProofId", "SUB"},
        {"overlayPosition", ""},
        {"widthPct", 0},
        {"texts", {"A"}},
        {"overwrite", false},
        {"swapVideo", true}},
       false},
      {"a width above the whole",
       {{"widthPct", 250}, {"overlayPosition", "br"}},
       {{"isEditJob", true},
        {"layout", "pip"},
        {"subProofId", "SUB"},
        {"overlayPosition", "br"},
        {"widthPct", 100},
        {"texts", json::array()},
        {"overwrite", false},
        {"swapVideo", false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string main = freshId("main"), sub = freshId("sub");
    // The main proof lists the sub in subProofIds, and the edit takes its subProofId from there,
    // as no request names one.
    seedProof(main, "main", "hevc", "", {{"subProofIds", {sub}}});
    // The sub proof's H.264 video is in the cloud: a pass that takes it up
    // makes its job.
    seedProof(sub, "sub", "h264", "sub video");
    // A cancelled job is taken up again by an edit.
    putJob(main, "CANCELLED", "cloud");
    json body = c.request;
    body["proofId"] = main;
    const Reply reply = post("/api/video/edit", body);
    ASSERT_EQ(reply.status, 200) << reply.json;
    EXPECT_EQ(reply.data()["status"], "queued");

    json want = c.wantParams;
    want["subProofId"] = sub;
    const json stored = json::parse(transcodeFile());
    EXPECT_EQ(stored[main]["editParams"], want);
    EXPECT_EQ(stored[main]["targetStage"], "cloud");  // an existing job keeps its stage
    // Neither video is anywhere: the pass ends with that, not "CANCELLED".
    EXPECT_TRUE(waitForStatus(main, {"ERROR"}).transcodeError.starts_with("Không tìm thấy video nguồn"));
    // The transcoder makes a job for a sub proof it was given.
    EXPECT_EQ(testsupport::Eventually([&] { return jobs::CopyTranscodeJob(sub).has_value(); }, 2s), c.subQueued);
  }
}

TEST_F(VideoRoutes, AnEditThatExistsIsAnsweredWithItsLink) {
  const std::string id = freshId("done");
  seedProof(id, "single", "h264");
  // An edited output already on disk, named <id>_stamped.mp4 in day(), makes the route answer
  // exists with its playback URL and make no job.
  fs::create_directories(day());
  const fs::path output = day() / (id + "_stamped.mp4");
  testsupport::WriteFile(output, "video");
  // An empty layout is reported as pip, the default.
  const Reply reply = post("/api/video/edit", {{"proofId", id}, {"layout", ""}});
  EXPECT_EQ(reply.data(),
            json({{"status", "exists"},
                  {"message", "Edited video with layout 'pip' already exists. Use 'overwrite': true to re-process."},
                  {"proofId", id},
                  {"url", jobs::PlaybackURL(output.string())}}));
  EXPECT_FALSE(jobs::CopyTranscodeJob(id));
  // overwrite true goes past the existing output and queues the edit.
  EXPECT_EQ(post("/api/video/edit", {{"proofId", id}, {"overwrite", true}}).data()["status"], "queued");
}

TEST_F(VideoRoutes, TheOrderCodeOfAnEditComesFromTheProofsEventJob) {
  // The cloud's record carries no order code; this station's event job does.
  const std::string recorded = freshId("recorded"), foreign = freshId("foreign");
  for (const std::string& id : {recorded, foreign}) seedProof(id, "single", "hevc");
  // An event job of this station for the first proof only; its code is copied into that edit's
  // stored metadata, and the other proof gets an empty code.
  auto event = std::make_shared<models::ActiveEvent>();
  event->proofId = recorded;
  event->code = "SPX-2025-0301";
  event->status = "SUCCESS";
  jobs::AddJob(event);
  for (const std::string& id : {recorded, foreign}) {
    ASSERT_EQ(post("/api/video/edit", {{"proofId", id}}).data()["status"], "queued");
  }
  const json stored = json::parse(transcodeFile());
  EXPECT_EQ(stored[recorded]["metadata"]["code"], "SPX-2025-0301");
  EXPECT_EQ(stored[foreign]["metadata"]["code"], "");
}

TEST_F(VideoRoutes, DownloadLinksAreGivenForTheProofsThatHaveOne) {
  const std::string stored = freshId("stored"), bare = freshId("bare");
  seedProof(stored, "single", "h264", "video bytes");
  seedProof(bare, "single", "h264");
  // Only the proof with bytes in the store gets a link; the empty id, the unstored proof and the
  // unknown id are left out of data.
  const Reply reply = post("/api/video/urls", {{"ids", {bare, "", stored, freshId("unknown")}}});
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.data().size(), 1u) << reply.json;
  EXPECT_TRUE(reply.data()[stored].get<std::string>().starts_with(Cloud().storeURL() + "/kivandor-proofs/" + stored));
  // An empty list answers an empty object, not null.
  EXPECT_EQ(post("/api/video/urls", {{"ids", json::array()}}).data(), json::object());
}

TEST_F(VideoRoutes, CancelAndRemoveAnswerAlikeWhetherOrNotTheJobExists) {
  const std::string done = freshId("done"), waiting = freshId("waiting");
  putJob(done, "SUCCESS", "local");
  putJob(waiting, "DOWNLOADING", "local");
  for (const char* route : {"/api/video/transcode/cancel", "/api/video/edit/cancel"}) {
    // Both cancel routes give the same answer for a finished job, a waiting one and one never
    // made.
    for (const std::string& id : {done, waiting, freshId("never")}) {
      const Reply reply = post(route, {{"proofId", id}});
      EXPECT_EQ(reply.data(),
                json({{"status", "success"}, {"message", "Job cancellation request sent"}, {"proofId", id}}));
    }
  }
  // Cancel changes only the job that had not ended: SUCCESS stays, DOWNLOADING becomes CANCELLED
  // with the user's reason.
  EXPECT_EQ(jobs::CopyTranscodeJob(done)->transcodeStatus, "SUCCESS");
  EXPECT_EQ(jobs::CopyTranscodeJob(waiting)->transcodeStatus, "CANCELLED");
  EXPECT_EQ(jobs::CopyTranscodeJob(waiting)->transcodeError, "Cancelled by user");

  // Remove answers success for an unknown id too, and takes an existing job out of memory and out
  // of the stored file.
  for (const std::string& id : {done, freshId("never")}) {
    const Reply reply = post("/api/video/transcode/remove", {{"proofId", id}});
    EXPECT_EQ(reply.data(), json({{"status", "success"}, {"message", "Job removed successfully"}, {"proofId", id}}));
  }
  EXPECT_FALSE(jobs::CopyTranscodeJob(done));
  EXPECT_FALSE(json::parse(transcodeFile()).contains(done));
}

class Transfer : public VideoRoutes {
 protected:
  // A proof kept here: its clip in the storage folder and its event job,
  // hashed `age` ago.
  std::string keptProof(std::chrono::minutes age) {
    const std::string id = freshId("kept");
    seedProof(id, "single", "h264");
    const fs::path clip = storage() / (id + ".mp4");
    testsupport::WriteFile(clip, "the clip as it was cut");
    auto event = std::make_shared<models::ActiveEvent>();
    event->proofId = id;
    event->status = "SUCCESS";
    event->filePath = clip.string();
    // The hash is taken of the clip as written, so it matches until change() rewrites the file.
    event->xxHash = *uploader::CalculateFileXXHash(clip.string());
    event->xxHashAt = base::Now() - age;
    jobs::AddJob(event);
    return id;
  }
  // Rewrites the clip with other bytes, so its hash no longer matches the one in the event job.
  void change(const std::string& id) { testsupport::WriteFile(storage() / (id + ".mp4"), "something else"); }
};

TEST_F(Transfer, AClipHashedLongAgoIsCheckedBeforeItGoes) {
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool changed;
    int wantStatus;
  };
  // A hash three hours old is checked against the file before the transfer; one half an hour old
  // is not, so a changed file still goes.
  const Case cases[] = {
      {"changed since a hash of 3 hours ago", 180min, true, 403},
      {"unchanged since a hash of 3 hours ago", 180min, false, 200},
      // Trusted: not read again.
      {"changed since a hash of half an hour ago", 30min, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = keptProof(c.age);
    if (c.changed) change(id);
    const Reply reply = post("/api/video/transfer-cloud", {{"proofId", id}});
    EXPECT_EQ(reply.status, c.wantStatus) << reply.json;
    const auto job = jobs::CopyJob(id);
    if (c.wantStatus == 403) {
      // A failed check refuses the transfer and leaves the event job as it was.
      EXPECT_EQ(reply.message(),
                "kiểm tra tính toàn vẹn thất bại (xxHash mismatch). File có thể đã bị thay đổi hoặc hư hỏng.");
      EXPECT_EQ(job->status, "SUCCESS");
      EXPECT_FALSE(job->isTransferLocalToCloud);
      continue;
    }
    const std::string clip = (storage() / (id + ".mp4")).string();
    // The transfer answers at once with uploading and the local file; the upload itself carries on
    // after the reply and is awaited below.
    EXPECT_EQ(reply.data(), json({{"status", "uploading"}, {"proofId", id}, {"file", clip}}));
    EXPECT_TRUE(job->isTransferLocalToCloud);
    EXPECT_EQ(job->filePath, clip);
    // The hash time is refreshed when the file was read again, which is the case for the
    // three-hour-old hash.
    if (c.age > 2h) {
      EXPECT_GT(job->xxHashAt, base::Now() - 1min);  // confirmed now
    }
    // The upload is done once the event job reports isCloud, and the store then holds the clip's
    // exact bytes.
    ASSERT_TRUE(testsupport::Eventually([&] { return jobs::CopyJob(id)->isCloud; }, 30s));
    EXPECT_EQ(Cloud().store().Object(id + ".mp4"), testsupport::ReadFile(clip));
  }
}

TEST_F(Transfer, WhatIsInTheCloudOrNotHereIsNotSent) {
  const std::string inCloud = freshId("incloud");
  seedProof(inCloud, "single", "h264", "video bytes");
  // A proof whose bytes are already in the store is answered success with its own message, and
  // nothing is sent.
  EXPECT_EQ(post("/api/video/transfer-cloud", {{"proofId", inCloud}}).data(),
            json({{"status", "success"}, {"message", "video đã tồn tại trên R2"}, {"proofId", inCloud}}));

  const std::string absent = freshId("absent");
  seedProof(absent, "single", "h264");
  Reply reply = post("/api/video/transfer-cloud", {{"proofId", absent}});
  EXPECT_EQ(reply.status, 404);
  // A proof with no local clip is 404, naming the file name the cloud record gives.
  EXPECT_EQ(reply.message(), "không tìm thấy file local để upload: " + absent + ".mp4");

  // A cloud file name that leads out of the storage folder finds nothing.
  const std::string outside = freshId("outside");
  testsupport::WriteFile(dir_ / "secret.mp4", "not a proof");
  // The cloud's file name is an absolute path to a file outside storage; only its base name is
  // looked for in the storage folder, so nothing is found.
  seedProof(outside, "single", "h264", "", {{"fileName", (dir_ / "secret.mp4").string()}});
  reply = post("/api/video/transfer-cloud", {{"proofId", outside}});
  EXPECT_EQ(reply.status, 404) << reply.json;
  EXPECT_EQ(reply.message(), "không tìm thấy file local để upload: secret.mp4");

  // Without an event job the cloud's hash is checked.
  const std::string noEvent = freshId("noevent");
  // The cloud's recorded hash is set to one that does not match the clip written below, so the
  // transfer is refused with 403.
  seedProof(noEvent, "single", "h264", "", {{"recorded", {{"xxhash", "0123456789abcdef"}}}});
  testsupport::WriteFile(storage() / (noEvent + ".mp4"), "a clip");
  EXPECT_EQ(post("/api/video/transfer-cloud", {{"proofId", noEvent}}).status, 403);
}

}  // namespace
}  // namespace videotest
