/*
 * Tests the play endpoint for cloud proof videos. A proof id is looked up in the fake cloud, whose
 * scripted reply gives a download address and a file name; a non-empty local file in the proof's
 * day folder, under that name or a derived one, is served with ranges and the cloud is not
 * contacted. Otherwise the cloud file is relayed to each viewer while a single background copy is
 * written under a partial name and renamed when done, and it is dropped if every viewer leaves
 * first. A partial copy that another writer holds is left alone. The fixture wires the fake cloud,
 * the playback server and a fake download server together and resets the playback timings after
 * each test.
 */
#include "playback/cloud_playback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "base/partial_file.h"
#include "base/time.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "fakes/cloud_world.h"
#include "fakes/download_server.h"
#include "net/http_client.h"
#include "net/url.h"
#include "playback_world.h"
#include "support/counting_listener.h"
#include "support/foreign_lock.h"
#include "support/history_media.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The record's creation time, with a UTC offset; the day folder is derived from it in local time.
constexpr const char* kCreatedAt = "2025-03-01T10:20:30.5+07:00";

// Fills the string with a xorshift sequence from a fixed seed, so equal sizes always give equal
// bytes and a saved copy can be compared byte for byte.
std::string randomBytes(size_t size) {
  std::string bytes(size, '\0');
  // A xorshift state must not start at zero, or every byte would stay zero.
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low eight bits of the state after one step.
    c = static_cast<char>(x);
  }
  return bytes;
}

class CloudPlaybackTest : public testing::Test {
 protected:
  CloudPlaybackTest() : media_(false) {}
  // The timings are process-wide, and one test shortens the viewer grace, so every test resets
  // them to their defaults.
  ~CloudPlaybackTest() override { playback::SetCloudPlaybackTimings({}); }

  // The next download-address replies of the proof.
  void scriptRecord(const std::string& proofId, const std::string& url, const std::string& fileName, int times = 1) {
    // The body the fake cloud returns for the download-address request: a SUCCESS code and a
    // record with the address, its lifetime, the file name, the creation time and the proof id.
    const api::Json reply = {{"code", "SUCCESS"},
                             {"data",
                              {{"url", url},
                               {"expiresInSeconds", 900},
                               {"fileName", fileName},
                               {"createdAt", kCreatedAt},
                               {"proofId", proofId},
                               {"cameraRole", "main"},
                               {"status", "UPLOADED"},
                               {"isCloud", true}}}};
    // Each Script call queues one reply, so times must match how many play requests will ask for
    // the address.
    for (int i = 0; i < times; ++i) {
      cloud_.cloud().Script("/api/proof-videos/" + proofId + "/download-url", fakes::CloudReply(200, reply.dump()));
    }
  }
  // The proof's day folder, in local time as the service reads the record.
  fs::path dayFolder() const {
    // The record's time is parsed and converted to local time, so the day can differ from the one
    // written in the string, depending on the zone.
    const base::LocalTime day = base::ToLocal(base::ParseRFC3339(kCreatedAt).value());
    // Zero-padded parts give storage/YYYY/MM/DD.
    return media_.storage() / fmt::format("{:04}", day.year) / fmt::format("{:02}", day.month) /
           fmt::format("{:02}", day.day);
  }
  std::string play(const std::string& proofId) const { return "/api/video/play?proofId=" + proofId; }
  // The partial copies in the proof's day folder.
  std::vector<std::string> partialCopies() const {
    std::vector<std::string> found;
    std::error_code ec;
    // The error-code form of the iterator gives an empty list for a missing folder instead of
    // throwing, and the loop stops at the first error.
    for (fs::directory_iterator it(dayFolder(), ec), end; !ec && it != end; it.increment(ec)) {
      if (base::IsPartialFileName(it->path().filename().string())) found.push_back(it->path().string());
    }
    return found;
  }

  fakes::CloudWorld cloud_;
  playbacktest::PlaybackWorld media_;
  // The video storage the cloud's links lead to, a configured peer.
  fakes::FakeDownloadServer files_;
  // Depends on member order: files_ is built before this line, so its address exists when the
  // variable is set, and links to this server count as links to the configured storage.
  testsupport::ScopedEnv filesOrigin_{"KIVANDOR_STORAGE_ORIGIN", files_.url("")};
};

TEST_F(CloudPlaybackTest, LocalCopyIsServedUnderItsOwnOrADerivedNameWithoutTheCloudFile) {
  fs::create_directories(dayFolder());
  // The own name holds an empty file, so it is skipped, and the transcoded name wins over the
  // combined one.
  testsupport::WriteFile(dayFolder() / "P1.mp4", "");  // empty: skipped
  testsupport::WriteFile(dayFolder() / "P1_transcode.mp4", "transcoded bytes");
  testsupport::WriteFile(dayFolder() / "P1_combined.mp4", "combined bytes");
  // Two replies for the two play requests below.
  scriptRecord("P1", files_.url("/P1.mp4"), "2025/03/01/P1.mp4", 2);

  auto reply = media_.Get(play("P1"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "transcoded bytes");
  // Bytes 0 to 9 are ten bytes, the word "transcoded", with a 206 partial reply.
  reply = media_.Get(play("P1"), {"Range: bytes=0-9"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, "transcoded");
  // The local file answered both requests: nothing reached the download server and no viewer was
  // counted.
  EXPECT_EQ(files_.requests("/P1.mp4"), 0);
  EXPECT_EQ(playback::viewersOf("P1"), 0);
}

TEST(LocalProofNames, TriedInOrderAndOnlyWhenNotEmpty) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string fileName;
    std::string found;
  };
  // The exact name is tried first, then derived names in a fixed order; a name without an
  // extension gets its suffix appended; an empty file or an empty folder gives no result.
  const std::vector<Case> cases = {
      {{{"a.mp4", "x"}, {"a_transcode.mp4", "x"}}, "a.mp4", "a.mp4"},
      {{{"a_h264.mp4", "x"}, {"a_merged.mp4", "x"}}, "a.mp4", "a_h264.mp4"},
      {{{"a_merged.mp4", "x"}}, "a.mp4", "a_merged.mp4"},
      {{{"noext_combined", "x"}}, "noext", "noext_combined"},
      {{{"a.mp4", ""}}, "a.mp4", ""},
      {{}, "a.mp4", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = dir.path() / std::to_string(i);
    fs::create_directories(folder);
    for (const auto& [name, content] : cases[i].files) testsupport::WriteFile(folder / name, content);
    const std::string found = playback::findLocalFileFlexible(folder.string(), cases[i].fileName);
    // A match is returned as the full path inside the folder; no match is an empty string.
    EXPECT_EQ(found, cases[i].found.empty() ? "" : (folder / cases[i].found).string()) << i;
  }
}

TEST_F(CloudPlaybackTest, CloudFileIsRelayedWhileOneCopyIsSavedForItsViewers) {
  const std::string video = randomBytes(16 * 1024 * 1024);
  // Slow enough (about 5 s) that the copy is not done before the second
  // viewer asks, however loaded the machine.
  files_.Add("/P2.mp4", fakes::ServedFile{.body = video, .pieceSize = 1024 * 1024, .pause = 300ms});
  // Three address replies are queued.
  scriptRecord("P2", files_.url("/P2.mp4"), "P2.mp4", 3);

  // Two viewers that keep their requests open: one background copy.
  playbacktest::HeldRequest first(media_.port(), play("P2"), true);
  playbacktest::HeldRequest second(media_.port(), play("P2"), true);
  EXPECT_NE(first.head().find("200 OK"), std::string::npos) << first.head();
  const fs::path copy = dayFolder() / "P2.mp4";
  // The copy appears under its final name only when it is complete, so its presence means the
  // download and the rename are done.
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(copy); }, 60s));
  EXPECT_EQ(testsupport::ReadFile(copy), video);
  EXPECT_TRUE(partialCopies().empty());
  // Each viewer got its own relay, and the background copy was downloaded once.
  EXPECT_EQ(files_.requests("/P2.mp4"), 3);  // two relays and one copy
  first.HangUp();
  second.HangUp();

  // From now on the local copy answers, ranges included.
  const auto part = media_.Get(play("P2"), {"Range: bytes=1000-1999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, video.substr(1000, 1000));
  // The count is unchanged: the ranged reply came from the local copy.
  EXPECT_EQ(files_.requests("/P2.mp4"), 3);
}

TEST_F(CloudPlaybackTest, CopyIsDroppedWhenTheLastViewerLeaves) {
  // With a 300 ms grace, the copy is dropped soon after the last viewer leaves.
  playback::SetCloudPlaybackTimings({.viewerGrace = 300ms});
  // A slow link: 4 MiB in pieces of 32 KiB every 40 ms, about 5 seconds.
  files_.Add("/P3.mp4", fakes::ServedFile{randomBytes(4 * 1024 * 1024), true, 32 * 1024, 40ms});
  scriptRecord("P3", files_.url("/P3.mp4"), "P3.mp4");
  const fs::path copy = dayFolder() / "P3.mp4";

  auto viewer = std::make_unique<playbacktest::HeldRequest>(media_.port(), play("P3"), true);
  // While the download runs, the copy exists only under a partial name.
  ASSERT_TRUE(testsupport::Eventually([&] { return !partialCopies().empty(); }, 20s));
  // Never under its own name while it grows.
  EXPECT_FALSE(fs::exists(copy));
  viewer->HangUp();
  // Once the viewer is gone and the grace has passed, the partial copy is deleted and the final
  // name never appears.
  EXPECT_TRUE(testsupport::Eventually([&] { return partialCopies().empty(); }, 20s));
  EXPECT_FALSE(fs::exists(copy));
}

// A partial copy that another running download (of another instance, say)
// holds is left to it; one that nobody holds, as a killed run leaves it, is
// replaced.
TEST_F(CloudPlaybackTest, APartialCopyIsLeftToItsWriterWhileItLivesAndReplacedAfter) {
  const std::string video = randomBytes(16 * 1024 * 1024);
  files_.Add("/P4.mp4", fakes::ServedFile{video});
  scriptRecord("P4", files_.url("/P4.mp4"), "P4.mp4", 2);
  const fs::path copy = dayFolder() / "P4.mp4";
  fs::create_directories(dayFolder());
  // A partial name for P4.mp4 that IsPartialFileName accepts, as a download of this file would
  // leave it.
  const fs::path theirs = dayFolder() / ".P4.mp4.partial-Ab12Cd";
  testsupport::WriteFile(theirs, "somebody else's download");
  // Holds the partial file as a live writer would until Kill is called.
  auto writer = std::make_unique<testsupport::ForeignLock>(theirs);

  {
    playbacktest::HeldRequest viewer(media_.port(), play("P4"), true);
    // The first request to the server is the viewer's relay.
    ASSERT_TRUE(files_.WaitForRequests("/P4.mp4", 1, 10s));
    // Time for a second download to begin, if one wrongly did.
    std::this_thread::sleep_for(1s);
    // Still only the relay after a second: no copy download began while the partial file was held.
    EXPECT_EQ(files_.requests("/P4.mp4"), 1);
    EXPECT_EQ(testsupport::ReadFile(theirs), "somebody else's download");
  }

  // With its writer gone, the partial file is a leftover and may be replaced.
  writer->Kill();
  playbacktest::HeldRequest viewer(media_.port(), play("P4"), true);
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(copy); }, 30s));
  EXPECT_EQ(testsupport::ReadFile(copy), video);
  // Three requests: the relay of each viewer and the one copy.
  EXPECT_EQ(files_.requests("/P4.mp4"), 3);
  // The old partial file was removed when it was replaced.
  EXPECT_FALSE(fs::exists(theirs));
}

TEST_F(CloudPlaybackTest, HttpsObjectOfTheCloudStoreIsRelayed) {
  // Points the storage origin at the fake cloud store, so its objects count as configured storage.
  testsupport::ScopedEnv storage("KIVANDOR_STORAGE_ORIGIN", cloud_.cloud().storeURL());
  const std::string video = randomBytes(300 * 1024);
  net::ClientRequest put;
  put.method = "PUT";
  put.url = cloud_.cloud().store().Presign("P5.mp4");
  put.body = video;
  // The video is uploaded to the store through a presigned address.
  ASSERT_EQ(net::Do(put).value().status, 200);
  // The stored record has a file name but no download address, and the reply must still carry the
  // uploaded bytes.
  cloud_.cloud().api().PutProofVideo({{"proofId", "P5"},
                                      {"fileName", "P5.mp4"},
                                      {"createdAt", kCreatedAt},
                                      {"cameraRole", "main"},
                                      {"status", "UPLOADED"},
                                      {"isCloud", true}});

  const auto reply = media_.Get(play("P5"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
  EXPECT_EQ(reply.body, video);
}

TEST_F(CloudPlaybackTest, FailuresBeforeTheBodyAreNotFoundAndAnUnsafeAddressIsNeverFetched) {
  // A request with no proofId is refused with 400 before the cloud is asked.
  const auto missing = media_.Get("/api/video/play");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(api::ParseJSON(missing.body).value()["message"], "missing proofId param");

  // Unknown to the cloud: the cloud's error text.
  auto unknown = media_.Get(play("NOPE"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(std::string(api::ParseJSON(unknown.body).value()["message"]).find("proof video not found"),
            std::string::npos);

  // An empty download address means the video is not in the cloud: 404.
  scriptRecord("P6", "", "P6.mp4");
  auto noURL = media_.Get(play("P6"));
  EXPECT_EQ(noURL.status, 404);
  EXPECT_EQ(api::ParseJSON(noURL.body).value()["message"], "proof video is not available in cloud");

  // A record whose name would leave the day folder.
  scriptRecord("P7", files_.url("/P7.mp4"), "..");
  // ".." as the file name would leave the day folder, so the request fails before any download.
  EXPECT_EQ(media_.Get(play("P7")).status, 404);

  // Plain HTTP only from a loopback address.
  files_.Add("/P8.mp4", fakes::ServedFile{"video"});
  // Plain HTTP to a non-loopback address is refused; the reply is 503 and nothing is fetched.
  scriptRecord("P8", "http://192.0.2.10/P8.mp4", "P8.mp4");
  const auto refused = media_.Get(play("P8"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Failed to connect to cloud storage\n");
  // The checks below give the rule: any HTTPS host; plain HTTP only to a loopback host, in any
  // letter case; the host must match exactly, with no user part before it; other schemes never.
  EXPECT_TRUE(net::IsTrustedDownloadAddress("https://r2.example.com/x?sig=1"));
  EXPECT_TRUE(net::IsTrustedDownloadAddress("http://127.0.0.1:9000/x"));
  EXPECT_TRUE(net::IsTrustedDownloadAddress("HTTP://localhost/x"));
  EXPECT_FALSE(net::IsTrustedDownloadAddress("http://127.0.0.1.example.com/x"));
  EXPECT_FALSE(net::IsTrustedDownloadAddress("http://user@evil.com/x"));
  EXPECT_FALSE(net::IsTrustedDownloadAddress("ftp://127.0.0.1/x"));
  EXPECT_FALSE(net::IsTrustedDownloadAddress("file:///etc/passwd"));
  // A refused request leaves no viewer counted for the proof.
  EXPECT_EQ(playback::viewersOf("P8"), 0);

  // A link to this computer off the configured storage is never connected
  // to.
  testsupport::CountingListener local;
  scriptRecord("P9", local.url("/P9.mp4"), "P9.mp4");
  const auto offStorage = media_.Get(play("P9"));
  EXPECT_EQ(offStorage.status, 503);
  EXPECT_EQ(offStorage.body,
            "Failed to connect to cloud storage: download refused: 127.0.0.1 is this computer (loopback)\n");
  EXPECT_EQ(local.accepted(), 0u);
}

}  // namespace
