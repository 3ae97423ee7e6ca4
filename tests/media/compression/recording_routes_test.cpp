// The recording-file routes over real HTTP: refusals of paths outside the
// storage folder, the day list, deleting, uploading one file with its
// progress streamed, and recordings sent as multipart forms (streamed to
// disk, the large one with flat memory).

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "compression_world.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "media/compression.h"
#include "media/record_routes.h"
#include "support/process_status.h"
#include "support/temp_dir.h"
#include "tools/video_info.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using compressiontest::Get;
using compressiontest::Query;
using compressiontest::WaitForStatus;
using compressiontest::world;
using nlohmann::json;

// The multipart boundary of every form built here; the file bytes sent must not contain it.
constexpr const char* kBoundary = "----kivandor-test-boundary-7f3a";

// Formats a time's local date as a storage day folder, such as 2024/06/03; the 16-byte buffer
// holds its 10 characters and the terminator.
std::string dayFolderOf(base::Time t) {
  const base::LocalTime local = base::ToLocal(t);
  char text[16];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d", local.year, local.month, local.day);
  return text;
}

// The service reads its clock itself: a call that spans local midnight may
// use the day before or after it, so the day is read on both sides of it.
std::string today() { return dayFolderOf(base::Now()); }

// One form part with a plain value, closed by CRLF, so the next part's delimiter can follow
// directly.
std::string valueEntry(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

// The head of a file part; the file bytes follow at once, and closing() adds the CRLF that ends
// them before the final delimiter.
std::string fileEntryHead(const std::string& name, const std::string& fileName) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
         fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// closing().substr(2) drops the leading CRLF where the part before already ended with one.
std::string closing() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// The default content type names kBoundary; tests pass another type to show that a form that is
// not multipart is refused.
testsupport::HttpResponse postForm(const std::string& target, const std::string& body,
                                   const std::string& contentType = std::string("multipart/form-data; boundary=") +
                                                                    kBoundary) {
  return testsupport::Request(world().server->port(), "POST", target, {"Content-Type: " + contentType}, body, 60s);
}

json replyData(const testsupport::HttpResponse& reply) { return json::parse(reply.body)["data"]; }

// The whole body of an error reply; tests compare complete bodies, so member order and the last
// line feed matter.
std::string errorReply(const std::string& message) {
  return R"({"code":"ERROR","data":null,"message":")" + message + "\"}\n";
}

// The bytes of the large upload, made again wherever they are needed.
char bigByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// KiB of a line of this process's status ("VmRSS", "VmHWM").
int64_t statusKiB(std::string_view key) { return testsupport::ProcessStatusField(::getpid(), key).value_or(-1); }

class RecordingRoutesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Get("/api/video/clear-queue").status, 200); }

  fakes::FakeCloud& cloud() { return world().cloud.cloud(); }
  // The day folders an upload sent from now on may be stored in: today's,
  // and the next day's should local midnight pass meanwhile (found at its
  // noon, since a change of daylight saving may skip a midnight).
  static std::vector<fs::path> dayFoldersFromNow() {
    const base::Time now = base::Now();
    const base::LocalTime local = base::ToLocal(now);
    return {world().storage / dayFolderOf(now),
            world().storage / dayFolderOf(base::FromLocal(local.year, local.month, local.day + 1, 12))};
  }
  // Entries of a folder whose names begin with the prefix (0 for a missing
  // folder).
  static size_t entries(const fs::path& folder, const std::string& prefix = "") {
    // Iterating with an error code makes a missing folder end the loop at once with a count of 0
    // instead of throwing.
    std::error_code ec;
    size_t count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // The bool adds 1 for each name with the prefix and 0 otherwise.
      count += it->path().filename().string().starts_with(prefix);
    }
    return count;
  }
  static size_t entries(const std::vector<fs::path>& folders) {
    size_t count = 0;
    for (const fs::path& folder : folders) count += entries(folder);
    return count;
  }
};

TEST_F(RecordingRoutesTest, PathsOutsideTheStorageFolderAreRefused) {
  const fs::path outsideFile = world().outside / "secret.mp4";
  testsupport::WriteFile(outsideFile, "not for the cloud");
  const fs::path link = world().storage / "link.mp4";
  // A link inside the storage folder whose target lies outside it; the route must judge the
  // target, not the link's place.
  fs::create_symlink(outsideFile, link);
  fs::create_directories(world().storage / "a-folder.mp4");
  // Names the outside file through "..", so the text begins with the storage folder though the
  // file is not in it.
  const std::string viaParent = (world().storage / ".." / "videos-elsewhere" / "secret.mp4").string();
  const std::string inside = (world().storage / "inside.mp4").string();
  testsupport::WriteFile(inside, "inside");
  // The day folders an accepted upload could land in, counted first so that refused forms can be
  // shown to store nothing.
  const std::vector<fs::path> days = dayFoldersFromNow();
  const size_t storedBefore = entries(days);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string outsideQ = Query(outsideFile.string());
  // compress and upload refuse outside paths, "..", links and outside files that do not exist with
  // 403 before looking for the file; a missing file inside gives 404, and the delete routes answer
  // 404 for every outside path.
  const std::vector<Case> cases = {
      {"/api/video/compress?upload=true&proofId=p&path=" + outsideQ, 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?upload=true&proofId=p&path=" + Query(viaParent), 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?upload=true&proofId=p&path=" + Query(link.string()), 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?path=" + Query((world().storage / "missing.mp4").string()), 404, errorReply("file not found")},
      // Not even the hash and size of an outside file, nor its re-encode.
      {"/api/video/compress?path=" + outsideQ, 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?compress=true&path=" + outsideQ, 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?path=" + Query(link.string()), 403, errorReply("file is outside the storage folder")},
      {"/api/video/compress?path=" + Query((world().outside / "missing.mp4").string()), 403,
       errorReply("file is outside the storage folder")},
      {"/api/video/upload?proofId=p&filePath=" + outsideQ, 403, errorReply("file is outside the storage folder")},
      {"/api/video/upload?proofId=p&filePath=" + Query(link.string()), 403, errorReply("file is outside the storage folder")},
      {"/api/video/upload?proofId=p&filePath=" + Query(viaParent), 403, errorReply("file is outside the storage folder")},
      {"/api/video/upload?proofId=p", 400, errorReply("missing filePath param")},
      {"/api/video/upload?proofId=p&filePath=" + Query((world().storage / "missing.mp4").string()), 404, errorReply("file not found")},
      {"/api/video/upload?filePath=" + Query(inside), 400, errorReply("missing proofId")},
      {"/api/video/delete?filePath=" + outsideQ, 404, errorReply("file not found")},
      {"/api/video/delete?filePath=" + Query(viaParent), 404, errorReply("file not found")},
      {"/api/video/delete?filePath=" + Query(link.string()), 404, errorReply("file not found")},
      {"/api/video/delete?filePath=" + Query(world().storage.string()), 404, errorReply("file not found")},
      {"/api/video/delete?filePath=" + Query((world().storage / "a-folder.mp4").string()), 400, errorReply("path is a directory")},
      {"/api/video/delete?filePath=" + Query((world().storage / "missing.mp4").string()), 404, errorReply("file not found")},
      {"/api/video/delete", 400, errorReply("missing filePath param")},
      {"/api/record/delete?filePath=" + outsideQ, 404, errorReply("file not found")},
  };
  // Status and whole body are checked for each target, which is printed on failure.
  for (const auto& c : cases) {
    const auto reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }

  // Forms that hold no file part "file".
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"no body", ""},
      {"values only", valueEntry("proofId", "p") + closing().substr(2)},
      {"a file part of another name", fileEntryHead("video", "a.mp4") + "bytes" + closing()},
      {"a part \"file\" that is a plain value", valueEntry("file", "bytes") + closing().substr(2)},
      {"no closing delimiter", fileEntryHead("file", "a.mp4") + "bytes that never end"},
  };
  // Each form without a file part named "file" gets 400 and the same message, as do a form cut off
  // before its closing delimiter and an empty body.
  for (const auto& [what, body] : forms) {
    const auto reply = postForm("/api/record/upload", body);
    EXPECT_EQ(reply.status, 400) << what;
    EXPECT_EQ(reply.body, errorReply("missing file param")) << what;
  }
  // A url-encoded body with a field named file is no file upload either.
  const auto urlEncoded = postForm("/api/record/upload", "file=abc", "application/x-www-form-urlencoded");
  EXPECT_EQ(urlEncoded.body, errorReply("missing file param"));

  // Nothing was touched, queued or sent.
  EXPECT_EQ(testsupport::ReadFile(outsideFile), "not for the cloud");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(outsideFile.string() + ".raw.mp4"));
  EXPECT_FALSE(media::GetCompressionStatus(outsideFile.string()));
  EXPECT_FALSE(media::GetCompressionStatus(link.string()));
  EXPECT_FALSE(uploader::GetUploadState(outsideFile.string()));
  EXPECT_FALSE(uploader::GetUploadState(link.string()));
  EXPECT_EQ(entries(days), storedBefore) << "a refused form stores nothing";
  // A refused form must leave no spool file with the upload prefix in the temp folder.
  EXPECT_EQ(entries(world().own / "TMPDIR", "kivandor-upload-"), 0u);
}

TEST_F(RecordingRoutesTest, DayListShowsTheRecordingsAndDeleteRemovesThem) {
  const fs::path day = world().storage / "2024" / "06" / "01";
  // Only lowercase .mp4 files that are files are listed: c.MP4, d.txt and the folder folder.mp4
  // stay out, leaving two items sorted by name.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"b.mp4", "bb"}, {"a.mp4", "a"}, {"c.MP4", "capitals"}, {"d.txt", "text"}}) {
    testsupport::WriteFile(day / name, content);
  }
  fs::create_directories(day / "folder.mp4");
  testsupport::WriteFile(world().outside / "elsewhere.mp4", "outside");

  const auto listed = Get("/api/record/list?date=2024/06/01");
  const auto items = nlohmann::ordered_json::parse(listed.body)["data"];
  ASSERT_EQ(items.size(), 2u) << listed.body;
  EXPECT_EQ(items[0]["name"], "a.mp4");
  EXPECT_EQ(items[1]["name"], "b.mp4");
  EXPECT_EQ(items[1]["path"], (day / "b.mp4").string());
  EXPECT_EQ(items[1]["size"], 2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : items[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "modTime"}));
  // modTime is RFC 3339 text within a minute of now, since the files were just written.
  const auto modTime = base::ParseRFC3339(items[0]["modTime"].get<std::string>());
  ASSERT_TRUE(modTime);
  EXPECT_LT(std::chrono::abs(base::Now() - *modTime), 1min);

  const std::string none = R"({"code":"SUCCESS","data":null,"message":null})" "\n";
  // A day without a folder, a date with "..", and an absolute path outside the storage folder all
  // answer data null.
  EXPECT_EQ(Get("/api/record/list?date=2024/06/02").body, none);
  EXPECT_EQ(Get("/api/record/list?date=../videos-elsewhere").body, none);
  EXPECT_EQ(Get("/api/record/list?date=" + Query(world().outside.string())).body, none);
  // Without a date: the service's today, which holds a recording (unless
  // local midnight has passed since it was stored).
  const std::string dayBefore = today();
  testsupport::WriteFile(world().storage / dayBefore / "today.mp4", "today");
  const std::string listedToday = Get("/api/record/list").body;
  const std::string dayAfter = today();
  EXPECT_THAT(listedToday, testing::AnyOf(Get("/api/record/list?date=" + dayBefore).body,
                                          Get("/api/record/list?date=" + dayAfter).body));

  const std::string a = (day / "a.mp4").string();
  // The video route reports the deleted path back; the record route deletes just as well.
  EXPECT_EQ(Get("/api/video/delete?filePath=" + Query(a)).body,
            R"({"code":"SUCCESS","data":{"message":"file deleted","filePath":")" + a + R"("},"message":null})" "\n");
  const std::string b = (day / "b.mp4").string();
  EXPECT_EQ(Get("/api/record/delete?filePath=" + Query(b)).status, 200);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(Get("/api/record/list?date=2024/06/01").body, none);
  // c.MP4 was never listed, and deleting the others leaves it.
  EXPECT_TRUE(fs::exists(day / "c.MP4"));
}

TEST_F(RecordingRoutesTest, VideoUploadStreamsTheUploadThenAnswersFromItsState) {
  const fs::path file = world().storage / "2024" / "06" / "03" / "up.mp4";
  // 300 KiB of one repeated byte; the service takes it as is, since this route only uploads.
  testsupport::WriteFile(file, std::string(300 * 1024, 'v'));
  const std::string proofID = "proof-late-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string target = "/api/video/upload?filePath=" + Query(file.string()) + "&proofId=" + proofID;
  // The first line greets with progress 0.00 in the queued or uploading state, spaced as written.
  const std::regex started(R"re(\{"status": "(queued|uploading)", "progress": 0\.00\})re");

  // The cloud does not know the proof yet: every attempt fails.
  const auto failed = Get(target);
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(failed.header("Content-Type"), "application/x-ndjson");
  auto lines = compressiontest::JsonLines(failed.body);
  ASSERT_GE(lines.size(), 2u) << failed.body;
  // The greeting is matched on the raw text, so its spacing and the two decimals of progress are
  // checked.
  EXPECT_TRUE(std::regex_match(failed.body.substr(0, failed.body.find('\n')), started)) << failed.body;
  EXPECT_EQ(lines.back()["status"], "error");

  // Known now: the failed file is taken again and this attempt streamed.
  world().cloud.cloud().api().PutProofVideo({{"proofId", proofID},
                                             {"cameraRole", "single"},
                                             {"fileName", "up.mp4"},
                                             {"createdAt", "2024-06-03T07:08:09.5+07:00"},
                                             {"status", "recorded"},
                                             {"isCloud", false}});
  // The failed upload is taken up again by the same request, and this attempt is streamed to its
  // end.
  const auto uploaded = Get(target);
  lines = compressiontest::JsonLines(uploaded.body);
  ASSERT_GE(lines.size(), 2u) << uploaded.body;
  EXPECT_TRUE(std::regex_match(uploaded.body.substr(0, uploaded.body.find('\n')), started)) << uploaded.body;
  const std::string response = R"({"code":"SUCCESS","data":{"proofId":")" + proofID + R"("}})";
  // The last line carries the cloud's response nested as JSON, written without spaces, unlike the
  // greeting.
  EXPECT_TRUE(uploaded.body.ends_with(R"({"status":"success","response":)" + response + "}\n")) << uploaded.body;
  EXPECT_EQ(cloud().store().Object(proofID + ".mp4"), testsupport::ReadFile(file));

  // Uploaded before: one line from the stored state, nothing sent again.
  const size_t puts = cloud().Requests("/kivandor-proofs/" + proofID + ".mp4").size();
  // A third request answers with one line from the stored state; the wait and the count show
  // nothing is sent again.
  EXPECT_EQ(Get(target).body, R"({"status": "success", "response": )" + response + "}\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud().Requests("/kivandor-proofs/" + proofID + ".mp4").size(), puts);
  // This route does not delete the file it uploads.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(RecordingRoutesTest, RecordUploadStoresTheFileInTodaysFolderAndQueuesItsCompression) {
  const std::string proofID = compressiontest::knownProof();
  const fs::path source = world().own / "upload-source.mp4";
  compressiontest::MakeClip(source, 2);
  const std::string clip = testsupport::ReadFile(source);

  // Values in the form, one of them also in the query, which wins.
  const std::string body = valueEntry("proofId", proofID) + valueEntry("isUpload", "true") +
                           valueEntry("filename", "\"clip.webm\" ") + valueEntry("itemId", "from-the-form") +
                           fileEntryHead("file", "blob") + clip + closing();
  // The day is read on both sides of the request, since the service picks today's folder itself.
  const std::string dayBefore = today();
  // itemId comes in both the query and the form; the reply and the job must carry the query's
  // value.
  const auto reply = postForm("/api/record/upload?itemId=from-the-query", body);
  const std::string dayAfter = today();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto data = nlohmann::ordered_json::parse(reply.body)["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The reply's members in the order the route writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "filePath", "folder", "fileName", "proofId", "itemId", "message"}));
  const std::string path = data["filePath"];
  EXPECT_EQ(data["file"], path);
  const std::string folder = data["folder"];
  EXPECT_THAT(folder, testing::AnyOf((world().storage / dayBefore).string(), (world().storage / dayAfter).string()));
  // The filename "\"clip.webm\" " is reduced to clip, given an underscore, 19 digits and .mp4,
  // whatever the file part's own name was.
  EXPECT_TRUE(std::regex_match(data["fileName"].get<std::string>(), std::regex(R"(clip_\d{19}\.mp4)"))) << data;
  EXPECT_EQ(path, (fs::path(folder) / data["fileName"].get<std::string>()).string());
  EXPECT_EQ(data["proofId"], proofID);
  EXPECT_EQ(data["itemId"], "from-the-query");
  EXPECT_EQ(data["message"], "file uploaded and queued for processing");

  // Re-encoded, uploaded, then deleted ("delete" absent); the raw file stays.
  EXPECT_EQ(WaitForStatus(path, {"uploaded", "upload_failed", "error"}), "uploaded");
  EXPECT_EQ(media::GetCompressionStatus(path)->itemId, "from-the-query");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(testsupport::ReadFile(path + ".raw.mp4"), clip);
  const auto stored = cloud().store().Object(proofID + ".mp4");
  ASSERT_TRUE(stored);
  const fs::path copy = world().own / "record-upload-from-store.mp4";
  testsupport::WriteFile(copy, *stored);
  EXPECT_EQ(tools::GetVideoInfo(copy.string()).codec, "h264");

  // Without a name: "record_upload"; no upload asked, so the file stays (a
  // file that is no video fails to compress and is put back).
  const auto unnamed = postForm("/api/record/upload", fileEntryHead("file", "x") + "no video here" + closing());
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  const std::string unnamedPath = replyData(unnamed)["filePath"];
  EXPECT_TRUE(std::regex_match(fs::path(unnamedPath).filename().string(), std::regex(R"(record_upload_\d{19}\.mp4)")));
  // The bytes are no video, so compression fails and the file is put back under its own name with
  // its content.
  EXPECT_EQ(WaitForStatus(unnamedPath, {"error", "success"}), "error");
  EXPECT_EQ(testsupport::ReadFile(unnamedPath), "no video here");
  // The stored file's mode, masked to the permission bits, is 0644.
  EXPECT_EQ((fs::status(unnamedPath).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(RecordingRoutesTest, AnUploadSpooledOnAnotherFileSystemLeavesNothingBehind) {
  // Memory-backed, so never the file system of the storage folder.
  const fs::path otherVolume = fs::path("/dev/shm") / world().own.path().filename();
  std::error_code ec;
  fs::create_directories(otherVolume, ec);
  // A test system without a writable /dev/shm skips the test instead of failing.
  if (ec) GTEST_SKIP() << "no /dev/shm here";
  // With the temp folder on another volume the spooled file cannot simply be renamed into the
  // storage folder; the upload must still arrive whole and its spool file must be removed.
  testsupport::ScopedEnv tmp("TMPDIR", otherVolume.string());
  const auto reply = postForm("/api/record/upload", fileEntryHead("file", "other.mp4") + "spooled elsewhere" + closing());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string path = replyData(reply)["filePath"];
  EXPECT_EQ(WaitForStatus(path, {"error", "success"}), "error");
  EXPECT_EQ(testsupport::ReadFile(path), "spooled elsewhere");
  EXPECT_EQ(entries(otherVolume, "kivandor-upload-"), 0u);
  fs::remove_all(otherVolume, ec);
}

TEST_F(RecordingRoutesTest, LargeUploadsStreamToDiskWithFlatMemoryAndHaveALimit) {
  // 50 MiB of file bytes, produced by bigByte as they are sent.
  constexpr uint64_t kFileSize = 50 * 1024 * 1024;
  const std::string head = valueEntry("filename", "big.bin") + fileEntryHead("file", "big.bin");
  const std::string tail = closing();
  // The request is written by hand with a Content-Length for head, file and tail, and the file
  // bytes come from a callback, so the test never holds the file in memory either.
  auto send = [&](uint64_t fileSize) {
    const std::string request = "POST /api/record/upload HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(world().server->port()) +
                                "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                                "\r\nContent-Length: " + std::to_string(head.size() + fileSize + tail.size()) +
                                "\r\n\r\n" + head;
    uint64_t sent = 0;
    bool tailSent = false;
    // Fills each buffer with the next file bytes; once all are sent it copies the tail in one
    // call, then returns 0 to end the body.
    return testsupport::SendStreamed(world().server->port(), request, [&](char* buf, size_t size) -> size_t {
      if (sent < fileSize) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, fileSize - sent));
        for (size_t i = 0; i < n; ++i) buf[i] = bigByte(sent + i);
        sent += n;
        return n;
      }
      if (tailSent) return 0;
      tailSent = true;
      std::memcpy(buf, tail.data(), tail.size());
      return tail.size();
    });
  };

  // The peak of resident memory while 50 MB pass through the service (in
  // this process) stays far below the file's size.
  const int64_t before = statusKiB("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // starts the peak afresh
  // Writing 5 to clear_refs resets the peak to the current size; a peak still more than 1 MiB
  // above it means the reset failed and the memory check would say nothing.
  ASSERT_LE(statusKiB("VmHWM"), before + 1024) << "the peak could not be reset";
  const auto reply = send(kFileSize);
  const int64_t growthKiB = statusKiB("VmHWM") - before;
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The peak may grow by less than 16 MiB while a 50 MiB file passes through.
  EXPECT_LT(growthKiB, 16 * 1024) << "the upload was held in memory";

  // Every byte arrived (compared after the queue is done with the file: a
  // failed compression puts it back, a successful one keeps it as raw).
  const std::string path = replyData(reply)["filePath"];
  const std::string status = WaitForStatus(path, {"error", "success"});
  // After a successful compression the bytes sent are in the raw file; after a failed one they are
  // back under the stored name.
  const std::string kept = status == "success" ? path + ".raw.mp4" : path;
  ASSERT_EQ(fs::file_size(kept), kFileSize);
  std::ifstream in(kept, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uint64_t offset = 0, mismatches = 0;
  // Reads 1 MiB chunks, and gcount also takes in the last short read, so every byte is compared
  // with the byte sent at its offset.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) mismatches += chunk[i] != bigByte(offset + i);
    offset += static_cast<uint64_t>(in.gcount());
  }
  EXPECT_EQ(offset, kFileSize);
  EXPECT_EQ(mismatches, 0u);

  // Beyond the limit: refused, and nothing stays behind.
  media::SetRecordUploadLimitForTest(1024 * 1024);
  struct Restore {
    ~Restore() { media::SetRecordUploadLimitForTest(0); }
  } restore;
  const std::vector<fs::path> days = dayFoldersFromNow();
  const size_t filesBefore = entries(days);
  // 1 MiB plus 64 KiB of file bytes, so the body is over the limit.
  const auto refused = send(1024 * 1024 + 64 * 1024);
  EXPECT_EQ(refused.status, 413);
  // Refused with 413, and the message carries the reason the body could not be read.
  EXPECT_EQ(refused.body, errorReply("failed to save uploaded file: http: request body too large"));
  EXPECT_EQ(entries(days), filesBefore);
  // The part spooled before the limit was reached must be removed from the temp folder.
  EXPECT_EQ(entries(world().own / "TMPDIR", "kivandor-upload-"), 0u) << "the spooled part was removed";
}

}  // namespace
