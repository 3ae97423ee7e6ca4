// The compression queue: clips re-encoded by the real FFmpeg and handed to
// the upload queue (the cloud stand-in's object store receives them), event
// clips that are only hashed, failures, and the job list and its clearing.

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/strings.h"
#include "compression_world.h"
#include "fakes/cloud_store.h"
#include "media/compression.h"
#include "media/config_routes.h"
#include "media/media.h"
#include "support/temp_dir.h"
#include "tools/update_archive.h"
#include "tools/video_info.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using compressiontest::Get;
using compressiontest::JsonLines;
using compressiontest::Query;
using compressiontest::WaitForStatus;
using compressiontest::world;
using nlohmann::json;

// Splits the body at each line feed without parsing it. Unlike JsonLines, a last line that has no
// line feed is kept rather than reported. A body ending in a line feed gives no empty last entry,
// because the loop stops once start reaches the size: "a\nb" gives {"a","b"} and "a\n" gives
// {"a"}.
std::vector<std::string> textLines(const std::string& body) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < body.size(); start = end + 1) {
    end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(start, end - start));
  }
  return lines;
}

// Writes the bytes to one scratch file in the world's folder and hashes it with the same file hash
// the service uses, so the expected and reported digests come from one routine. Each call
// overwrites that file, and value() throws if hashing fails.
std::string md5Of(const std::string& bytes) {
  const auto file = world().own / "md5-scratch";
  testsupport::WriteFile(file, bytes);
  return base::FileMD5Hex(file.string()).value();
}

// The world (storage folder, server, queues) lives for the whole test program, so each test starts
// from an empty job list by clearing the queue through its route.
class CompressionTest : public testing::Test {
 protected:
  // Clips of different tests lie in one day folder under repeating names, so without this clearing
  // a record left by an earlier test could answer WaitForStatus at once.
  void SetUp() override { ASSERT_EQ(Get("/api/video/clear-queue").status, 200); }

  fakes::FakeCloud& cloud() { return world().cloud.cloud(); }
  std::string putPath(const std::string& proofID) { return "/kivandor-proofs/" + proofID + ".mp4"; }

  // A file of the storage folder under a day folder, as clips lie.
  fs::path storageFile(const std::string& name, const std::string& content = "") {
    // Every clip lies under the fixed day folder 2024/05/31 of the storage folder.
    const fs::path path = world().storage / "2024" / "05" / "31" / name;
    fs::create_directories(path.parent_path());
    // Empty content leaves the file unwritten, so a caller such as MakeClip can create it; only
    // the parent folders are made here.
    if (!content.empty()) testsupport::WriteFile(path, content);
    return path;
  }

  json jobList(const std::string& filter = "") {
    // The filter is percent-encoded, so a value with spaces and commas such as " error , success"
    // reaches the route intact.
    const auto reply = Get("/api/video/compress" + (filter.empty() ? "" : "?status=" + Query(filter)));
    EXPECT_EQ(reply.status, 200);
    // Returns the "data" member, which is null, not an empty array, when no job matches.
    return json::parse(reply.body)["data"];
  }
};

TEST_F(CompressionTest, ReencodedClipGoesToTheCloudAndItsSourceStaysBeside) {
  const std::string proofID = compressiontest::knownProof();
  const fs::path clip = storageFile("x.mp4");
  // A 3-second 320x240 clip whose video is not H.264, so a re-encode can be told from the source.
  compressiontest::MakeClip(clip, 3);
  const std::string original = testsupport::ReadFile(clip);
  ASSERT_EQ(tools::GetVideoInfo(clip.string()).codec, "");  // MPEG-4 Visual, not H.264

  // "delete" absent: the compressed file goes once it is in the cloud.
  const auto reply = Get("/api/video/compress?path=" + Query(clip.string()) +
                         "&compress=true&upload=true&proofId=" + proofID + "&itemId=item-7");
  // The route answers with a stream of JSON lines that lasts until compression ends; the upload is
  // not part of it.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  // JsonLines fails the test on a last line without its line feed, so every line taken here is
  // complete.
  const auto lines = JsonLines(reply.body);

  // A greeting (queued, or compressing when the worker was quicker), rising
  // percentages, and the success line last.
  ASSERT_GE(lines.size(), 2u) << reply.body;
  // Starting at -1 lets the first progress line pass the rising check even when it reports 0.
  int last = -1;
  // Every line except the last must be a greeting or a progress line; i + 1 < size stops before
  // the success line.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string status = lines[i]["status"];
    ASSERT_TRUE(status == "queued" || status == "compressing") << lines[i];
    EXPECT_EQ(lines[i]["file"], "x.mp4");
    if (status == "compressing") {
      EXPECT_GE(lines[i]["progress"].get<int>(), last);
      EXPECT_LE(lines[i]["progress"].get<int>(), 100);
      last = lines[i]["progress"];
    }
  }
  // For a 3-second clip whose length is known, the last progress line must be at least 90.
  EXPECT_GE(last, 90) << "the duration was known: progress reaches the end";
  const json success = lines.back();
  EXPECT_EQ(success["status"], "success");
  EXPECT_EQ(success["file"], "x.mp4");
  EXPECT_TRUE(std::regex_match(success["md5"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << success;
  // Checks the exact bytes of the success line up to the end of the body: key order, the ", " and
  // ": " spacing, size as a string and the closing line feed, which a parsed comparison would not
  // catch.
  EXPECT_EQ(reply.body.substr(reply.body.rfind("{\"status\": \"success\"")),
            "{\"status\": \"success\", \"file\": \"x.mp4\", \"md5\": \"" + success["md5"].get<std::string>() +
                "\", \"size\": \"" + success["size"].get<std::string>() + "\"}\n");

  // The upload goes on after the reply has ended.
  EXPECT_EQ(WaitForStatus(clip.string(), {"uploaded", "upload_failed"}), "uploaded");
  // The store keys objects by proof id plus ".mp4".
  const auto stored = cloud().store().Object(proofID + ".mp4");
  ASSERT_TRUE(stored);
  // The digest reported at the end of compression matches the bytes the cloud got, so the upload
  // sent the compressed file and not the raw source.
  EXPECT_EQ(md5Of(*stored), success["md5"]);
  EXPECT_EQ(success["size"], base::FormatBytes(stored->size()));
  const fs::path copy = world().own / "from-the-store.mp4";
  testsupport::WriteFile(copy, *stored);
  // Reads the stored copy back: H.264, still 320 wide like the source, and within 1 second of the
  // 3-second length.
  const auto encoded = tools::GetVideoInfo(copy.string());
  EXPECT_EQ(encoded.codec, "h264");
  EXPECT_EQ(encoded.width, 320);
  EXPECT_NEAR(encoded.duration, 3, 1);

  // Deleted after the upload; the untouched source stays under its raw name.
  EXPECT_FALSE(fs::exists(clip));
  // The raw name is the clip's whole name with ".raw.mp4" added, so x.mp4 becomes x.mp4.raw.mp4.
  const fs::path raw = clip.string() + ".raw.mp4";
  ASSERT_TRUE(fs::exists(raw));
  EXPECT_EQ(testsupport::ReadFile(raw), original);

  // The job list shows the record with the upload's response, keys sorted.
  const auto listed = Get("/api/video/compress?status=uploaded");
  // ordered_json keeps the members in the order the route wrote them, so the key check below sees
  // the order of the reply.
  const auto list = nlohmann::ordered_json::parse(listed.body)["data"];
  ASSERT_EQ(list.size(), 1u) << listed.body;
  const auto& job = list[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : job.items()) keys.push_back(key);
  // errorMsg is not among the keys: a job without an error carries no errorMsg member.
  EXPECT_EQ(keys, (std::vector<std::string>{"proofId", "itemId", "file", "filePath", "status", "progress", "completedAt",
                                            "md5", "size", "uploadResponse"}));
  EXPECT_EQ(job["proofId"], proofID);
  EXPECT_EQ(job["itemId"], "item-7");
  EXPECT_EQ(job["file"], "x.mp4");
  EXPECT_EQ(job["filePath"], clip.string());
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["md5"], success["md5"]);
  EXPECT_EQ(job["uploadResponse"], R"({"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}})");
  // The zero time is what an unset completion time prints as; the record must carry a real one.
  EXPECT_NE(job["completedAt"], "0001-01-01T00:00:00Z");
  // Exactly one request for the proof's object: the upload was neither retried nor repeated.
  EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 1u);
}

// Event clips come with the compress flag cleared: hashed and measured,
// uploaded in cloud mode, never moved.
TEST_F(CompressionTest, EventClipsAreOnlyHashedAndHandedToTheUploadQueue) {
  // One row per way an event clip can end; the clip is hashed and measured in every row, never
  // re-encoded.
  struct Case {
    const char* what;
    bool known;  // the cloud knows the proof
    bool withProofId;
    bool isUpload;
    bool deleteAfterUpload;
    const char* status;
    bool fileStays;
    const char* errorMsg;  // nullptr: none; "" any
  };
  // The rows cover local mode (no upload), cloud mode deleting or keeping the file, a proof the
  // cloud refuses, and a request without a proof id.
  const std::vector<Case> cases = {
      {"local mode", true, true, false, true, "success", true, nullptr},
      {"cloud mode, deleted after upload", true, true, true, true, "uploaded", false, nullptr},
      {"cloud mode, kept", true, true, true, false, "uploaded", true, nullptr},
      {"proof the cloud does not know", false, true, true, true, "upload_failed", true, ""},
      {"no proof id", true, false, true, true, "upload_failed", true, "cannot upload without proofId"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Known proofs get a fresh id from knownProof; unknown ones are numbered by n before its
    // increment (the fourth row gets proof-unknown-3); the row without an id sends an empty one.
    const std::string proofID = !c.withProofId ? "" : c.known ? compressiontest::knownProof() : "proof-unknown-" + std::to_string(n);
    // Bytes that are no video, with the row number and 3000 padding bytes, so each row's file
    // differs; nothing decodes them because compress is left unset.
    const std::string content = "not even a video " + std::to_string(++n) + std::string(3000, 'x');
    const fs::path clip = storageFile("event_" + std::to_string(n) + ".mp4", content);
    media::EnqueueCompress({.proofId = proofID,
                               .filePath = clip.string(),
                               .isUpload = c.isUpload,
                               .deleteAfterUpload = c.deleteAfterUpload});
    // WaitForStatus returns the last state it saw, so comparing it with the row's state prints the
    // wrong state when the expected one never arrives.
    EXPECT_EQ(WaitForStatus(clip.string(), {c.status}), c.status);
    const auto status = media::GetCompressionStatus(clip.string()).value();
    EXPECT_EQ(status.md5, md5Of(content));
    EXPECT_EQ(status.size, base::FormatBytes(content.size()));
    // Progress is 100 even when the upload failed: hashing itself finished.
    EXPECT_EQ(status.progress, 100);
    if (c.errorMsg == nullptr) {
      EXPECT_EQ(status.errorMsg, "");
    } else if (*c.errorMsg != '\0') {
      EXPECT_EQ(status.errorMsg, c.errorMsg);
    } else {
      EXPECT_NE(status.errorMsg, "");
    }
    EXPECT_EQ(fs::exists(clip), c.fileStays);
    if (c.fileStays) {
      EXPECT_EQ(testsupport::ReadFile(clip), content);
    }
    // No raw copy is made, since nothing is re-encoded.
    EXPECT_FALSE(fs::exists(clip.string() + ".raw.mp4"));
    const auto stored = cloud().store().Object(proofID + ".mp4");
    // The store holds an object exactly when the upload succeeded; for the row without an id the
    // key looked up is just ".mp4".
    EXPECT_EQ(stored.has_value(), std::string(c.status) == "uploaded");
    if (stored) {
      EXPECT_EQ(*stored, content);
    }
    // In local mode the file must never reach the upload queue.
    if (!c.isUpload) {
      EXPECT_FALSE(uploader::GetUploadState(clip.string()));
    }

    // While its record stays, the file is not queued again.
    media::EnqueueCompress({.proofId = proofID, .filePath = clip.string(), .isUpload = true});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(media::GetCompressionStatus(clip.string())->status, c.status);
  }

  // Once cleared it may come again; an upload that succeeded before is not
  // sent twice, and the job reaches "uploaded" with the stored response.
  const std::string proofID = compressiontest::knownProof();
  // This file is uploaded once; clearing then drops only the compression record, while the upload
  // queue keeps its success.
  const fs::path clip = storageFile("event_again.mp4", "clip bytes");
  media::EnqueueCompress({.proofId = proofID, .filePath = clip.string(), .isUpload = true});
  ASSERT_EQ(WaitForStatus(clip.string(), {"uploaded", "upload_failed"}), "uploaded");
  ASSERT_EQ(Get("/api/video/clear-queue").status, 200);
  EXPECT_FALSE(media::GetCompressionStatus(clip.string()));
  // A follower of the new job gets success once hashing ends, while the upload queue answers from
  // its stored success instead of sending again.
  const auto follower = Get("/api/video/compress?path=" + Query(clip.string()) + "&upload=true&proofId=" + proofID);
  const auto lines = JsonLines(follower.body);
  ASSERT_FALSE(lines.empty()) << follower.body;
  EXPECT_EQ(lines.back()["status"], "success");
  EXPECT_EQ(WaitForStatus(clip.string(), {"uploaded", "upload_failed"}), "uploaded");
  EXPECT_EQ(media::GetCompressionStatus(clip.string())->uploadResponse,
            R"({"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}})");
  // One request in total, though the file was handed to the upload queue twice.
  EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 1u);
  EXPECT_FALSE(fs::exists(clip));  // "delete" absent counts as set
}

TEST_F(CompressionTest, FailedCompressionsLeaveTheSourceInPlace) {
  struct Case {
    const char* what;
    std::string content;
    bool rawNameTaken;
    const char* liveMessage;  // the failure line of a caller that followed the job
    const char* errorPrefix;  // of the stored error text
  };
  // "not a video" fails in FFmpeg; "raw name taken" fails before any encode, because the source
  // cannot be renamed to a raw name that already exists.
  const std::vector<Case> cases = {
      {"not a video", "these bytes are no video at all", false, "compression failed", ""},
      {"raw name taken", "a clip whose raw name is taken", true, nullptr, "failed to rename for compression: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clip = storageFile("broken_" + std::to_string(++n) + ".mp4", c.content);
    const std::string raw = clip.string() + ".raw.mp4";
    // Puts an older file at the raw name before the request.
    if (c.rawNameTaken) testsupport::WriteFile(raw, "an older raw file");
    // The streamed reply ends only when the job has ended, so the state read next is final.
    const auto reply = Get("/api/video/compress?path=" + Query(clip.string()) + "&compress=true");
    ASSERT_EQ(reply.status, 200);
    const auto status = media::GetCompressionStatus(clip.string()).value();
    EXPECT_EQ(status.status, "error");
    // The stored error begins with the row's prefix and carries more text after it.
    EXPECT_TRUE(status.errorMsg.starts_with(c.errorPrefix)) << status.errorMsg;
    EXPECT_GT(status.errorMsg.size(), std::string(c.errorPrefix).size());
    // No quote or line feed in the stored error, so it can stand inside one JSON line.
    EXPECT_EQ(status.errorMsg.find_first_of("\"\n"), std::string::npos) << status.errorMsg;
    // The completion time is set on failure as well.
    EXPECT_NE(status.completedAt, base::Time{});

    // The stream ends with the failure line; a caller that came after the
    // job had ended gets the stored error text instead.
    const auto lines = textLines(reply.body);
    ASSERT_FALSE(lines.empty());
    const json last = json::parse(lines.back());
    EXPECT_EQ(last["status"], "error");
    const std::string message = last["message"];
    // For "not a video" a live follower may get the generic line; otherwise the message must be
    // the stored error text.
    EXPECT_TRUE(message == status.errorMsg || (c.liveMessage != nullptr && message == c.liveMessage)) << message;

    EXPECT_EQ(testsupport::ReadFile(clip), c.content);
    // An older raw file stays as it was; the failed rename must not overwrite it.
    EXPECT_EQ(fs::exists(raw), c.rawNameTaken);
    if (c.rawNameTaken) {
      EXPECT_EQ(testsupport::ReadFile(raw), "an older raw file");
    }

    // A job that has ended is reported by one line, and nothing is queued.
    const auto late = Get("/api/video/compress?path=" + Query(clip.string()) + "&compress=true");
    const auto lateLines = textLines(late.body);
    ASSERT_EQ(lateLines.size(), 1u) << late.body;
    EXPECT_TRUE(late.body.ends_with("}\n"));
    // The single line holds exactly the status and the stored message and ends with a line feed.
    EXPECT_EQ(json::parse(lateLines[0]), json({{"status", "error"}, {"message", status.errorMsg}}));
  }
}

TEST_F(CompressionTest, JobListFiltersAndClearQueueEmptiesIt) {
  // An empty job list answers data null, not an empty array.
  EXPECT_EQ(Get("/api/video/compress").body, R"({"code":"SUCCESS","data":null,"message":null})" "\n");
  for (int i = 0; i < 2; ++i) {
    const fs::path clip = storageFile("bad_" + std::to_string(i) + ".mp4", "no video");
    // compress set on bytes that are no video, so both jobs end in error.
    media::EnqueueCompress({.filePath = clip.string(), .compress = true});
    WaitForStatus(clip.string(), {"error"});
  }
  const fs::path good = storageFile("good.mp4", "hashed only");
  // Without compress the file is only hashed, so it ends in success, here with no proof id.
  media::EnqueueCompress({.itemId = "item-1", .filePath = good.string()});
  WaitForStatus(good.string(), {"success"});

  EXPECT_EQ(jobList("error").size(), 2u);
  // The filter is a comma list whose entries are trimmed: " error , success" matches both states,
  // 2 + 1 jobs.
  EXPECT_EQ(jobList(" error , success").size(), 3u);
  const json successes = jobList("success");
  ASSERT_EQ(successes.size(), 1u);
  // Members that were never set are left out of the record rather than sent empty.
  EXPECT_FALSE(successes[0].contains("proofId"));
  EXPECT_EQ(successes[0]["itemId"], "item-1");
  EXPECT_FALSE(successes[0].contains("errorMsg"));

  // Clearing by state reports the count and keeps other states, so 1 job remains.
  EXPECT_EQ(Get("/api/video/clear-queue?status=error").body,
            R"({"code":"SUCCESS","data":{"message":"cleared 2 items with status 'error'","cleared":2},"message":null})" "\n");
  EXPECT_EQ(jobList().size(), 1u);
  // Without a state every job goes, and the list is null again.
  EXPECT_EQ(Get("/api/video/clear-queue").body,
            R"({"code":"SUCCESS","data":{"message":"compression queue cleared","cleared":1},"message":null})" "\n");
  EXPECT_TRUE(jobList().is_null());
}

TEST_F(CompressionTest, OnlyTheThousandMostRecentFinishedStatesAreKept) {
  // No pause between hashes so 1005 jobs end quickly; PauseBack puts the world's 20 ms back when
  // the test leaves, even after a failed assertion.
  media::SetHashPauseForTest(0ms);
  struct PauseBack {
    ~PauseBack() { media::SetHashPauseForTest(20ms); }
  } pauseBack;
  std::vector<fs::path> clips;
  // 1005 files are queued in order; beyond 1000 finished states the oldest are dropped, so kept_0
  // to kept_4 are forgotten.
  for (int i = 0; i < 1005; ++i) {
    clips.push_back(storageFile("kept_" + std::to_string(i) + ".mp4", "clip " + std::to_string(i)));
    media::EnqueueCompress({.filePath = clips.back().string()});
  }
  // The wait is for the last file queued; the checks below rely on every earlier job having
  // finished by then.
  WaitForStatus(clips.back().string(), {"success"});
  EXPECT_EQ(jobList("success").size(), 1000u);
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(media::GetCompressionStatus(clips[i].string()).has_value(), i >= 5) << i;
  }
  // A forgotten file may be queued again; the oldest then makes room.
  media::EnqueueCompress({.filePath = clips[0].string()});
  WaitForStatus(clips[0].string(), {"success"});
  EXPECT_FALSE(media::GetCompressionStatus(clips[5].string()));
  EXPECT_EQ(jobList().size(), 1000u);
}

TEST(RecorderStart, RemovesALeftoverUpdateArchive) {
  const std::string archive = tools::updateArchivePath();
  // The archive path follows TMPDIR, which the world points into its own folder.
  EXPECT_EQ(fs::path(archive).parent_path(), world().own / "TMPDIR");
  testsupport::WriteFile(archive, "an archive of an earlier run");
  // The world has already run Init once; this second call must remove the archive again.
  media::Init();
  EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
