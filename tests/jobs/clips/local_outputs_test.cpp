// The local forms of a proof video in its date folder, the best of them for
// playback, the names of edit outputs and a transcode job's links.

#include <filesystem>

#include <gtest/gtest.h>

#include "clips_world.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "net/url.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;

// 2025-03-01 09:59:58 +07:00.
constexpr int64_t kRecordAt = 1740797998;

// Builds a cloud record whose id and proofId are both the given proof id, dated kRecordAt so that
// the lookups search the 2025/03/01 folder that day() names.
models::CloudMediaMetadata record(const std::string& proofId, const std::string& fileName,
                                  const std::string& codec = "h264") {
  models::CloudMediaMetadata media;
  media.id = proofId;
  media.proofId = proofId;
  media.filePath = fileName;
  media.recordAt = kRecordAt;
  media.videoCodec = codec;
  return media;
}

class LocalOutputs : public clips::ClipsTest {
 public:
  fs::path day() const { return storage() / "2025" / "03" / "01"; }
  // Writes the bytes into day(), creating the folders first, and returns the full path. The
  // default bytes are non-empty because FindBestLocalFile skips an empty file.
  fs::path put(const std::string& name, const std::string& bytes = "video") {
    fs::create_directories(day());
    testsupport::WriteFile(day() / name, bytes);
    return day() / name;
  }
  // The form expected in availableLinks for a local file: its playback URL.
  static std::string link(const fs::path& path) { return jobs::PlaybackURL(path.string()); }
};

TEST(EditSuffix, TheLayoutNamesTheOutputOnlyWithASubProofAndAWidth) {
  struct Case {
    std::string layout;
    bool sub;
    int width;
    std::string suffix;
  };
  // A suffix names the layout only when there is a sub proof and a non-zero width. Layouts match
  // without regard to case ("PIP", "VStack"), and an unknown layout such as "grid" falls back to
  // _stamped.
  const std::vector<Case> cases = {
      {"PIP", true, 30, "_piped.mp4"},       {"pip", true, 0, "_stamped.mp4"},
      {"pip", false, 30, "_stamped.mp4"},    {"hstack", true, 50, "_hstacked.mp4"},
      {"VStack", true, 50, "_vstacked.mp4"}, {"grid", true, 50, "_stamped.mp4"},
  };
  for (const Case& c : cases) {
    // Streams the inputs so that a failing case can be told apart.
    EXPECT_EQ(jobs::GetExpectedSuffix(c.layout, c.sub, c.width), c.suffix) << c.layout << c.sub << c.width;
  }
}

TEST_F(LocalOutputs, TheCloudFileNameComesBeforeTheProofIdAndEditsBeforeCopies) {
  const auto media = record("p1", "ABC123.mp4");
  put("p1_transcode.mp4");
  // Both copies exist, and the one named after the cloud file's base name, ABC123, wins over the
  // one named after the proof id.
  const fs::path named = put("ABC123_transcode.mp4");
  EXPECT_EQ(jobs::FindBestLocalFile("p1", media, true), named.string());

  const fs::path stamped = put("p1_stamped.mp4");
  const fs::path piped = put("ABC123_piped.mp4");
  // With false, edits are searched too: ABC123_piped wins over both copies and over p1_stamped.
  EXPECT_EQ(jobs::FindBestLocalFile("p1", media, false), piped.string());
  put("p1_hstacked.mp4", "");  // empty: not a form to play
  EXPECT_EQ(jobs::FindBestLocalFile("p1", media, false), piped.string());
  // The playback URL is the local playback endpoint with the chosen path query-escaped.
  EXPECT_EQ(jobs::GetLocalPlaybackURL("p1", media),
            "http://127.0.0.1:1984/api/video/playback?path=" + net::QueryEscape(piped.string()));
  // With true, the copy is still chosen although edits now exist.
  EXPECT_EQ(jobs::FindBestLocalFile("p1", media, true), named.string());
  (void)stamped;

  // The edit output is named from the cloud file's base name plus the layout's suffix, in the date
  // folder.
  EXPECT_EQ(jobs::GetEditFilePath("p1", media, "hstack", "p2", 50), (day() / "ABC123_hstacked.mp4").string());
  // An empty cloud file name falls back to the proof id, and pip without a sub proof gives
  // _stamped.
  EXPECT_EQ(jobs::GetEditFilePath("p1", record("p1", ""), "pip", "", 30), (day() / "p1_stamped.mp4").string());
}

TEST_F(LocalOutputs, TheClipItselfIsPlayedOnlyWhenItIsH264AndItsHashMatches) {
  const fs::path clip = put("p5.mp4", "clip bytes");
  // Hashes the file's real contents so that the matching cases agree byte for byte.
  const std::string hash = uploader::CalculateFileXXHash(clip.string()).value();
  struct Case {
    std::string codec;
    std::string fileName;
    std::string xxhash;
    bool played;
  };
  // Only h264 or an empty codec, a file name and a matching hash play the clip. Any other
  // combination yields "".
  const std::vector<Case> cases = {
      {"h264", "p5.mp4", hash, true},
      {"", "p5.mp4", hash, true},
      {"hevc", "p5.mp4", hash, false},
      {"", "", hash, false},
      {"h264", "p5.mp4", "0000000000000000", false},
  };
  for (const Case& c : cases) {
    auto media = record("p5", c.fileName, c.codec);
    media.xxhash = c.xxhash;
    EXPECT_EQ(jobs::FindBestLocalFile("p5", media, false), c.played ? clip.string() : "") << c.codec << c.fileName;
  }
  // A record time in milliseconds names the same day.
  auto millis = record("p5", "p5.mp4");
  millis.recordAt = kRecordAt * 1000;
  EXPECT_EQ(jobs::FindBestLocalFile("p5", millis, false), clip.string());
}

TEST_F(LocalOutputs, NamesFromTheCloudNeverLeadOutOfTheStorageFolder) {
  // A proof id that climbs out of the date folder, and a cloud file path
  // that names a file elsewhere: neither is taken.
  const fs::path outside = storage() / "2025" / "03" / "escape_transcode.mp4";
  fs::create_directories(outside.parent_path());
  testsupport::WriteFile(outside, "x");
  // This proof id would reach escape_transcode.mp4 in the month folder, so the empty result shows
  // it is refused.
  EXPECT_EQ(jobs::FindBestLocalFile("../escape", record("../escape", ""), false), "");
  EXPECT_EQ(jobs::GetEditFilePath("../escape", record("../escape", ""), "pip", "", 0), "");

  // dir_ lies outside the storage folder, so a cloud path naming this file is not returned.
  const fs::path elsewhere = dir_ / "elsewhere.mp4";
  testsupport::WriteFile(elsewhere, "x");
  EXPECT_EQ(jobs::FindBestLocalFile("p6", record("p6", elsewhere.string()), false), "");
  // Its base name still names the proof's files in the date folder.
  const fs::path own = put("elsewhere_transcode.mp4");
  EXPECT_EQ(jobs::FindBestLocalFile("p6", record("p6", elsewhere.string()), false), own.string());
}

TEST_F(LocalOutputs, AJobsLinksFillTheSlotsOfItsCameraRole) {
  // Points the registry at a file under dir_ before any job is added.
  jobs::loadTranscodeJobs((dir_ / "transcode_jobs.json").string());
  // The sub camera's job is in the registry; its forms take the main slots
  // of a job that is not the main camera's.
  auto sub = std::make_shared<models::TranscodeJob>();
  sub->proofId = "main-1";
  sub->metadata = record("main-1", "main-1.mp4");
  sub->isMainCam = true;
  jobs::AddTranscodeJob(sub);
  auto job = std::make_shared<models::TranscodeJob>();
  job->proofId = "side-1";
  job->metadata = record("side-1", "side-1.mp4");
  models::VideoEditParams edit;
  edit.isEditJob = true;
  edit.layout = "pip";
  edit.subProofId = "main-1";
  // side-1 is a pip edit job whose sub proof, main-1, is a main-camera job held in the registry.
  job->editParams = edit;
  job->PlayableURLCloud = "https://cdn.example/side-1.mp4";
  jobs::AddTranscodeJob(job);

  const fs::path mainCopy = put("main-1_transcode.mp4");
  const fs::path ownStamped = put("side-1_stamped.mp4", "");  // empty still has a link
  const fs::path ownPiped = put("side-1_piped.mp4");
  // Recomputes availableLinks and playableUrl from the files now in the date folder.
  jobs::refreshPlayableURL("side-1");

  auto links = jobs::CopyTranscodeJob("side-1")->availableLinks;
  // Since side-1 is not the main camera, main-1's copy fills original_1 and side-1's own forms
  // fill the slot-2 and edit slots. Slots with no file stay nullopt.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"original_1", link(mainCopy)},     {"stamped_1", std::nullopt},     {"original_2", std::nullopt},
      {"stamped_2", link(ownStamped)},    {"hstacked", std::nullopt},      {"vstacked", std::nullopt},
      {"piped", link(ownPiped)},
  };
  EXPECT_EQ(links, expected);
  // The piped edit is chosen as the playable form.
  EXPECT_EQ(jobs::CopyTranscodeJob("side-1")->playableUrl, link(ownPiped));

  // Without local forms the cloud's link plays; a sub camera the registry
  // does not hold is asked of the cloud.
  fs::remove_all(day());
  jobs::refreshPlayableURL("side-1");
  // With no local forms left, playableUrl falls back to PlayableURLCloud.
  EXPECT_EQ(jobs::CopyTranscodeJob("side-1")->playableUrl, "https://cdn.example/side-1.mp4");

  knownProof("cloud-sub");
  auto main = std::make_shared<models::TranscodeJob>();
  main->proofId = "main-2";
  main->isMainCam = true;
  main->metadata = record("main-2", "main-2.mp4");
  // cloud-sub is not in the registry. It is reached only through the record's subCam.
  main->metadata->subCam = models::SubCamInfo{"cloud-sub"};
  jobs::AddTranscodeJob(main);
  const fs::path subCopy = put("cloud-sub_transcode.mp4");
  jobs::refreshPlayableURL("main-2");
  links = jobs::CopyTranscodeJob("main-2")->availableLinks;
  // As main-2 is the main camera, its sub's copy takes original_2. It has no copy of its own, so
  // original_1 stays empty.
  EXPECT_EQ(links["original_2"], link(subCopy));
  EXPECT_EQ(links["original_1"], std::nullopt);
}

}  // namespace
