// The upload queue end to end against the cloud stand-in and its object
// store, the status lines its followers read, retries, the local routes and
// the file hash.

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "capture/history.h"
#include "cloud/client.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "fakes/cloud_world.h"
#include "i18n/i18n.h"
#include "media/storage.h"
#include "net/url.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/program_world.h"
#include "support/router_server.h"
#include "uploader/hooks.h"
#include "uploader/uploader.h"

namespace {

using namespace std::chrono_literals;
using fakes::CloudReply;
using nlohmann::json;

// Built once for the whole test program through ProgramWorld, so the store, the upload states and
// the proof counter carry over from test to test; each test therefore makes fresh proofs instead
// of cleaning up.
struct World {
  fakes::CloudWorld cloud;
  // Must stay declared after cloud: members are initialised in declaration order, and this path is
  // built from cloud.dir().
  std::filesystem::path storage = cloud.dir() / "videos";
  std::unique_ptr<testsupport::RouterServer> server;

  World() {
    std::filesystem::create_directories(storage);
    // Saves the storage folder as configuration; a failure is reported but does not stop the rest
    // of the set-up.
    EXPECT_TRUE(media::saveConfigPath(storage.string()));
    // The folder owners' starts give the routes their folders.
    uploader::StorageFolderHook = media::GetStoragePath;
    uploader::CaptureHistoryHook = capture::HistoryRoot;
    // A short retry delay keeps the tests that go through three attempts quick; the hooks and the
    // delay are set before Init and before the router server starts.
    uploader::SetRetryDelayForTest(20ms);
    uploader::Init();
    server = std::make_unique<testsupport::RouterServer>();
  }
};

// Registration runs during static initialisation; the variable only holds the pointer gtest
// returns, and gtest takes ownership of the environment.
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);

// Deterministic for a seed, so the same seed always gives the same bytes; each 32-bit draw is cut
// down to its low byte.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

World& world() { return testsupport::ProgramWorld<World>::get(); }

class UploaderTest : public ::testing::Test {
 protected:
  fakes::FakeCloud& cloud() { return world().cloud.cloud(); }

  // A proof video the cloud knows, and its file in the storage folder.
  std::pair<std::string, std::string> proofWithFile(size_t size) {
    // Static and so shared by every test: it numbers the proof ids (proof-1, proof-2, ...) and
    // seeds each file's bytes, so no two proofs in a run share an id.
    static int count = 0;
    const std::string proofID = "proof-" + std::to_string(++count);
    // Registered as recorded and not yet in the cloud (isCloud false), so the uploader has
    // something to upload and the flag can be seen to change.
    cloud().api().PutProofVideo({{"proofId", proofID},
                                 {"cameraRole", "single"},
                                 {"fileName", proofID + ".mp4"},
                                 {"createdAt", "2024-05-06T07:08:09.5+07:00"},
                                 {"status", "recorded"},
                                 {"isCloud", false}});
    const auto path = world().storage / (proofID + ".mp4");
    testsupport::WriteFile(path, randomBytes(size, static_cast<unsigned>(count)));
    return {proofID, path.string()};
  }

  // The object path a proof's video is written to in the store, used to count and to script the
  // PUTs for that proof.
  std::string putPath(const std::string& proofID) { return "/kivandor-proofs/" + proofID + ".mp4"; }

  // Every line until the queue closes.
  static std::vector<std::string> readAll(base::LineQueue& queue) {
    std::vector<std::string> lines;
    std::string line;
    // Polls in 100 ms waits so that a queue which is never closed ends in a failure after 30 s
    // instead of hanging; a timed-out wait is neither a line nor the end.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto taken = queue.Next(line, 100ms);
      if (taken == base::LineQueue::Take::Closed) return lines;
      if (taken == base::LineQueue::Take::Line) lines.push_back(line);
    }
    ADD_FAILURE() << "the status queue was not closed";
    return lines;
  }

  // Plain GET to the router server, with no headers or body and a 30 s timeout.
  testsupport::HttpResponse route(const std::string& target) {
    return testsupport::Request(world().server->port(), "GET", target, {}, "", 30s);
  }
};

TEST_F(UploaderTest, AQueuedUploadReachesTheStoreAndItsFollowersInOrder) {
  // 700 KiB gives at least three lines: the opening 0, the closing 100.00 and the success line,
  // with any progress steps between them.
  const auto [proofID, path] = proofWithFile(700 * 1024);
  // Following before the upload is queued: a follower that comes later sees
  // the lines from its arrival on, which may be past the first.
  auto follower = uploader::SubscribeStatus(path);
  uploader::EnqueueProofUpload(proofID, path);
  const auto lines = readAll(*follower);

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), R"({"status":"uploading","progress":0})");
  EXPECT_EQ(lines.back(), R"({"status":"success","response":{"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}}})");
  // Every line between the first and the last must be an uploading line with a strictly higher
  // progress than the one before; last starts at -1 so any first value passes.
  double last = -1;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const json line = json::parse(lines[i]);
    ASSERT_EQ(line["status"], "uploading") << lines[i];
    EXPECT_GT(line["progress"].get<double>(), last);
    last = line["progress"];
  }
  // The final progress line prints two decimals (100.00), while the opening one prints a bare 0.
  EXPECT_EQ(lines[lines.size() - 2], R"({"status":"uploading","progress":100.00})");

  // The store got the exact bytes, with no credential of the station.
  EXPECT_EQ(cloud().store().Object(proofID + ".mp4"), testsupport::ReadFile(path));
  const auto puts = cloud().Requests(putPath(proofID));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].header("Authorization"), "");
  EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(700 * 1024));
  EXPECT_EQ(cloud().api().ProofVideo(proofID)["isCloud"], true);

  // After success the kept state holds the response JSON without the status wrapper, and a
  // progress of 0 rather than 100.
  const auto state = uploader::GetUploadState(path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "success");
  EXPECT_EQ(state->Progress, 0);
  EXPECT_EQ(state->Response, R"({"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}})");

  // Done once: a later enqueue sends nothing, and a later follower is not
  // left waiting.
  uploader::EnqueueProofUpload(proofID, path);
  auto late = uploader::SubscribeStatus(path);
  std::string line;
  EXPECT_EQ(late->Next(line, 0ms), base::LineQueue::Take::Closed);
  // Gives a second upload, if the enqueue above had started one, time to reach the store before
  // the PUTs are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 1u);
}

TEST_F(UploaderTest, ASlowFollowerMissesLinesButSeesTheEnd) {
  // 4 MiB makes more status lines than the queue holds, and nothing is read until the queue has
  // been closed.
  const auto [proofID, path] = proofWithFile(4 * 1024 * 1024);
  // Following a file that was never uploaded before the upload is queued, so
  // the follower is there for the very first line.
  auto slow = uploader::SubscribeStatus(path);
  uploader::EnqueueProofUpload(proofID, path);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!slow->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto lines = readAll(*slow);
  // Exactly the capacity survives and the 0% line is still first; the outcome is checked on the
  // kept state instead of on the lines.
  ASSERT_EQ(lines.size(), uploader::kStatusQueueCapacity);
  EXPECT_EQ(lines.front(), R"({"status":"uploading","progress":0})");
  EXPECT_EQ(uploader::GetUploadState(path)->Status, "success");
}

TEST_F(UploaderTest, FailedAttemptsAreRetriedThenReportedAndMayBeQueuedAgain) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code></Error>)";
  const std::string quoted = R"(<?xml version='1.0' encoding='UTF-8'?><Error><Code>AccessDenied</Code></Error>)";

  // Two refusals, then the third attempt goes through.
  {
    const auto [proofID, path] = proofWithFile(1000);
    // Scripted replies are used up one per request in order, so the first two PUTs get 403 and the
    // third is left to the fake store.
    for (int i = 0; i < 2; ++i) cloud().Script(putPath(proofID), CloudReply(403, xml, {{"Content-Type", "application/xml"}}));
    uploader::EnqueueProofUpload(proofID, path);
    const auto lines = readAll(*uploader::SubscribeStatus(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(R"({"status":"success")")) << lines.back();
    // Two refusals plus one success make three PUTs, all to the same store path.
    EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 3u);
  }

  // Three refusals end in the error line, with the body's double quotes
  // made single.
  const auto [proofID, path] = proofWithFile(1000);
  // Three refusals use up every attempt, so the queue gives up after the third PUT.
  for (int i = 0; i < 3; ++i) cloud().Script(putPath(proofID), CloudReply(403, xml, {{"Content-Type", "application/xml"}}));
  uploader::EnqueueProofUpload(proofID, path);
  const auto lines = readAll(*uploader::SubscribeStatus(path));
  const std::string message = "R2 upload failed with status 403: " + quoted;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"status":"error","message":")" + message + R"("})");
  EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 3u);
  auto state = uploader::GetUploadState(path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "error");
  EXPECT_EQ(state->Message, message);

  // A follower that comes after the end is closed at once; a new enqueue
  // starts over.
  std::string line;
  EXPECT_EQ(uploader::SubscribeStatus(path)->Next(line, 0ms), base::LineQueue::Take::Closed);
  // Only three replies were scripted, so this fourth PUT succeeds; an enqueue after an error is
  // carried out, unlike one after success.
  uploader::EnqueueProofUpload(proofID, path);
  const auto again = readAll(*uploader::SubscribeStatus(path));
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.back().starts_with(R"({"status":"success")")) << again.back();
  EXPECT_EQ(cloud().Requests(putPath(proofID)).size(), 4u);
}

TEST_F(UploaderTest, UploadAddressesMustBeHTTPSWithoutUserInformation) {
  for (const std::string& address : {std::string("http://127.0.0.1:9/kivandor-proofs/x.mp4"),
                                    cloud().storeURL() + "/kivandor-proofs/x.mp4",
                                    "https://user:pw@" + cloud().storeURL().substr(8) + "/kivandor-proofs/x.mp4"}) {
    const auto [proofID, path] = proofWithFile(10);
    // Only the second address passes the address check; the other two must fail with the address
    // error instead of a store status.
    const bool valid = address.starts_with(cloud().storeURL());
    // The upload-url endpoint is scripted to hand out the address under test in place of a signed
    // one.
    cloud().Script("/api/proof-videos/" + proofID + "/upload-url",
                   CloudReply(200, json{{"code", "SUCCESS"}, {"data", {{"uploadUrl", address}}}}.dump()));
    // Called directly, without the queue; the result holds either success or an error whose
    // message is checked.
    auto result = uploader::UploadProofVideo(proofID, path);
    ASSERT_FALSE(result) << address;
    if (valid) {
      // Unsigned: the store refuses it.
      EXPECT_TRUE(result.error().message().starts_with("R2 upload failed with status 403: ")) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), "invalid Kivandor R2 upload URL");
    }
  }

  // A missing file ends in an error whose message wraps the open error under "open proof video: ".
  auto missing = uploader::UploadProofVideo("p", (world().storage / "absent.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open proof video: open ")) << missing.error().message();
}

TEST_F(UploaderTest, EnqueueRulesAndTimeouts) {
  const auto path = (world().storage / "no-proof.mp4").string();
  // An empty proof id is dropped: no upload state is made for the path.
  uploader::EnqueueProofUpload("", path);
  EXPECT_FALSE(uploader::GetUploadState(path));

  // The values fit 120 s plus one second for each whole 102,400 bytes: 10,240,000 / 102,400 = 100
  // gives 220 s, 102,399 still gives 120 s, and 102,400 is the first size to add a second.
  EXPECT_EQ(uploader::uploadTimeout(10'240'000), 220s);
  EXPECT_EQ(uploader::uploadTimeout(102'399), 120s);
  EXPECT_EQ(uploader::uploadTimeout(102'400), 121s);
  EXPECT_EQ(uploader::uploadTimeout(0), 120s);
}

TEST_F(UploaderTest, UploadRouteStreamsItsLinesForFilesOfTheStorageFolderOnly) {
  const auto [proofID, path] = proofWithFile(300 * 1024);
  // The route uploads within the request and answers newline-delimited JSON with the same lines a
  // queue follower gets.
  auto reply = route("/api/upload?" + net::EncodeQuery({{"filePath", path}, {"proofId", proofID}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  const auto lines = base::Split(reply.body, "\n");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "");  // every line ends with a line feed
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"status":"success","response":{"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}}})");
  EXPECT_EQ(lines[lines.size() - 3], R"({"status":"uploading","progress":100.00})");
  EXPECT_EQ(cloud().store().Object(proofID + ".mp4"), testsupport::ReadFile(path));
  EXPECT_FALSE(uploader::GetUploadState(path));  // the route bypasses the queue

  // A failure is the last line, its quotes kept.
  cloud().Script("/api/proof-videos/" + proofID + "/upload-url",
                 CloudReply(404, R"({"code":"NOT_FOUND","error":{"message":"no \"such\" proof"}})"));
  reply = route("/api/upload?" + net::EncodeQuery({{"filePath", path}, {"proofId", proofID}}));
  // Unlike the queue's error line, the route keeps the double quotes of the cloud's message,
  // escaped in JSON, and the whole body is that one line.
  EXPECT_EQ(reply.body, R"({"status":"error","message":"Kivandor Cloud returned HTTP 404 (NOT_FOUND): no \"such\" proof"})"
                        "\n");

  // A path outside both the storage folder and the capture history.
  const std::string secret = (world().cloud.dir() / "data" / "kivandor.db").string();
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {net::EncodeQuery({{"filePath", path}}), 400, "filePath and proofId are required"},
      {net::EncodeQuery({{"proofId", proofID}}), 400, "filePath and proofId are required"},
      {net::EncodeQuery({{"filePath", secret}, {"proofId", proofID}}), 403,
       "file is not inside the storage folder or the capture history"},
      {net::EncodeQuery({{"filePath", (world().storage / ".." / "data" / "kivandor.db").string()}, {"proofId", proofID}}),
       403, "file is not inside the storage folder or the capture history"},
      {net::EncodeQuery({{"filePath", (world().storage / "absent.mp4").string()}, {"proofId", proofID}}), 404,
       "stat " + (world().storage / "absent.mp4").string() + ": No such file or directory"},
  };
  for (const auto& test : cases) {
    const auto refused = route("/api/upload?" + test.query);
    EXPECT_EQ(refused.status, test.status) << test.query;
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("message", ""), test.message) << refused.body;
  }
  // Refused requests and the failed upload-url request never reach the store: the first upload's
  // PUT stays the only one.
  EXPECT_TRUE(cloud().Requests(putPath(proofID)).size() == 1u);
}

TEST_F(UploaderTest, MD5RouteAnswersForFilesOfTheStorageFolderOnly) {
  testsupport::WriteFile(world().storage / "hello.txt", "hello\n");
  // The capture history folder lies under APPDATA, which must be set for this test; a file there
  // is allowed just like one in the storage folder.
  const std::string history = std::getenv("APPDATA") + std::string("/Kivandor/history/cam1/2024");
  std::filesystem::create_directories(history);
  testsupport::WriteFile(history + "/rec_00-00.ts", "hello\n");
  struct Case {
    std::string filePath;
    int status;
    std::string body;  // "data" or "message"
  };
  const std::string outside = (world().cloud.dir() / "data" / "kivandor.db").string();
  const std::vector<Case> cases = {
      {(world().storage / "hello.txt").string(), 200, R"({"md5":"b1946ac92492d2347c6235b4d2611184"})"},
      {history + "/rec_00-00.ts", 200, R"({"md5":"b1946ac92492d2347c6235b4d2611184"})"},
      {"", 400, json(i18n::T("", "PARAM_MISSING_FILEPATH").Message).dump()},
      {outside, 403, "\"file is not inside the storage folder or the capture history\""},
      {(world().storage / "absent").string(), 404,
       "\"open " + (world().storage / "absent").string() + ": No such file or directory\""},
  };
  for (const auto& test : cases) {
    const auto reply = route("/api/get-md5?" + net::EncodeQuery({{"filePath", test.filePath}}));
    EXPECT_EQ(reply.status, test.status) << test.filePath;
    const json body = json::parse(reply.body, nullptr, false);
    // A 200 carries the hash under data, a refusal carries a message string; both are compared as
    // JSON text, quotes included.
    EXPECT_EQ((test.status == 200 ? body["data"] : body["message"]).dump(), test.body) << reply.body;
  }
}

TEST_F(UploaderTest, RecordedMetadataAndTheCloudsRecord) {
  // The proof starts with an empty file, which is then replaced by three bytes, so fileSize is 3.
  const auto [proofID, path] = proofWithFile(0);
  testsupport::WriteFile(path, "abc");
  ASSERT_TRUE(uploader::MarkProofVideoRecorded(proofID, path, "h264", 12.5));
  // The recorded call posts the file's size and xxhash read from disk, together with the codec and
  // duration passed in and a source type of transcode.
  EXPECT_EQ(cloud().Requests("/api/proof-videos/" + proofID + "/recorded").back().body,
            R"({"duration":12.5,"fileSize":3,"xxhash":"44bc2cf5ad770999","videoCodec":"h264","sourceType":"transcode"})");

  auto media = uploader::GetMediaMetadata(proofID);
  ASSERT_TRUE(media) << media.error().message();
  EXPECT_EQ(media->id, proofID);
  EXPECT_EQ(media->proofId, proofID);
  EXPECT_EQ(media->filePath, proofID + ".mp4");
  EXPECT_EQ(media->recordAt, 1714954089);  // 2024-05-06T00:08:09Z
  EXPECT_EQ(media->isMainCam, false);
  EXPECT_FALSE(media->isSubCam);
  EXPECT_EQ(media->fileSize, 3);
  EXPECT_EQ(media->duration, 12.5);
  EXPECT_EQ(media->xxhash, "44bc2cf5ad770999");
  EXPECT_EQ(media->sourceType, "transcode");
  EXPECT_FALSE(media->isCloud);

  // Until the video is in the store there is no address to give.
  auto notStored = uploader::GetVideoURLInfo(proofID);
  ASSERT_FALSE(notStored);
  EXPECT_EQ(notStored.error().message(), "proof video is not available in R2");
  ASSERT_TRUE(uploader::UploadProofVideo(proofID, path));
  auto info = uploader::GetVideoURLInfo(proofID);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->at("url").starts_with(cloud().storeURL()));
  // After a direct upload the metadata reports the local-to-cloud transfer.
  EXPECT_TRUE(uploader::GetMediaMetadata(proofID)->isTransferLocalToCloud);

  // A path that does not exist fails at the stat of the file.
  EXPECT_TRUE(uploader::MarkProofVideoRecorded(proofID, path + ".absent", "h264", 1).error().message().starts_with(
      "stat proof video: stat "));
}

TEST_F(UploaderTest, FileHashes) {
  const auto dir = world().cloud.dir() / "hashes";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;
    std::string hash;
  };
  // Each hash is 16 lowercase hex digits, padded with leading zeros to full width.
  const std::vector<Case> cases = {
      {"", "ef46db3751d8e999"},
      {"abc", "44bc2cf5ad770999"},
      {"k20", "004541b87408e056"},  // leading zeros kept
  };
  for (const auto& test : cases) {
    testsupport::WriteFile(dir / "f", test.content);
    EXPECT_EQ(uploader::CalculateFileXXHash((dir / "f").string()), test.hash) << test.content;
    // A path with . and .. parts gives the same hash as the plain one.
    EXPECT_EQ(uploader::CalculateFileXXHash((dir / "." / ".." / "hashes" / "f").string()), test.hash);
  }

  // A file across many read chunks, against xxhsum.
  testsupport::WriteFile(dir / "big", randomBytes(3 * 1024 * 1024 + 17, 7));
  auto xxhsum = platform::Run({"xxhsum", "-H64", (dir / "big").string()}, 30s);
  // Needs the xxhsum tool on the path; its -H64 output starts with the 16-digit hash, so the first
  // 16 characters are compared.
  ASSERT_TRUE(xxhsum && xxhsum->status.ok()) << "xxhsum (Debian package xxhash) is needed";
  EXPECT_EQ(uploader::CalculateFileXXHash((dir / "big").string()), xxhsum->out.substr(0, 16));

  // A missing file gives an error starting with the open error, not an empty hash.
  auto missing = uploader::CalculateFileXXHash((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
}

}  // namespace
