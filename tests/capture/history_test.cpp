/*
 * Tests the capture history tree: per-camera folders named year/month/day/hour in local time under
 * APPDATA's Kivandor/history, the strftime pattern FFmpeg expands for segments, chunk file names
 * built from start time, sequence and MIME type, folder creation with mode 0755, and pre-creation
 * of the next hour's folder. The last test runs a real FFmpeg with the pattern and checks that its
 * segment lands where GetCameraStorageDir says.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/time.h"
#include "capture/history.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::ScopedTimeZone;
using testsupport::TempDir;

TEST(CaptureHistory, HourFoldersInLocalTimeAcrossMidnightAndNewYear) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  ScopedEnv data("KIVANDOR_DATA_DIR", (home / "elsewhere").string());  // does not move the history
  // In POSIX TZ syntax "<+07>-7" is seven hours ahead of UTC; the offset's sign is inverted.
  ScopedTimeZone zone("<+07>-7");
  const fs::path cam = home / "Kivandor" / "history" / "cam_3";

  struct Case {
    base::Time t;
    fs::path want;
  };
  // The cases cross a year end, a day end at 23:59:59 against 00:00:00, and a leap day, and they
  // show month, day and hour padded to two digits.
  const Case cases[] = {
      {base::FromLocal(2024, 12, 31, 23, 30), cam / "2024/12/31/23"},
      {base::FromLocal(2025, 1, 1, 0, 10), cam / "2025/01/01/00"},
      {base::FromLocal(2025, 3, 9, 23, 59, 59), cam / "2025/03/09/23"},
      {base::FromLocal(2025, 3, 10, 0, 0, 0), cam / "2025/03/10/00"},
      {base::FromLocal(2024, 2, 29, 9, 5), cam / "2024/02/29/09"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::GetCameraStorageDir("cam_3", c.t), c.want.string());

  // The same instant seen from UTC is still the old year's afternoon.
  const base::Time newYear = base::FromLocal(2025, 1, 1, 0, 10);
  ScopedTimeZone utc("UTC0");
  // 00:10 on 1 January at +07, minus seven hours, is 17:10 on 31 December, so the hour folder is
  // 17.
  EXPECT_EQ(capture::GetCameraStorageDir("cam_3", newYear), (cam / "2024/12/31/17").string());
  // The root follows APPDATA, not KIVANDOR_DATA_DIR.
  EXPECT_EQ(capture::HistoryRoot(), (home / "Kivandor" / "history").string());
}

TEST(CaptureHistory, NamesOfSegmentsAndChunks) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  EXPECT_EQ(capture::SegmentPattern("cam_12"),
            (home / "Kivandor/history/cam_12").string() + "/%Y/%m/%d/%H/rec_%M-%S.ts");

  // The sequence is padded to eight digits, but a longer one is kept whole. The extension follows
  // the type regardless of case and parameters, and an unknown or empty type gives .bin.
  const std::tuple<int64_t, int64_t, std::string, std::string> chunks[] = {
      {1735662600123, 7, "video/webm;codecs=vp8,opus", "chunk_1735662600123_00000007.webm"},
      {1735662600123, 123456789, "video/webm", "chunk_1735662600123_123456789.webm"},
      {5, 0, "Video/MP4; codecs=avc1", "chunk_5_00000000.mp4"},
      {1735662600123, 42, "application/octet-stream", "chunk_1735662600123_00000042.bin"},
      {1735662600123, 42, "", "chunk_1735662600123_00000042.bin"},
  };
  for (const auto& [startedAt, sequence, type, want] : chunks) {
    // Streaming the type into the failure message names the failing case.
    EXPECT_EQ(capture::ChunkFileName(startedAt, sequence, type), want) << type;
  }
}

TEST(CaptureHistory, CreatedFoldersAre0755) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  // A fixed umask makes the resulting modes predictable; the old mask is restored right after so
  // that later tests are unaffected.
  const mode_t old = ::umask(022);
  const auto dir = capture::CreateCameraStorageDir("cam_1", base::FromLocal(2025, 6, 1, 8));
  ::umask(old);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_TRUE(fs::is_directory(*dir));
  // Walks every level from the hour folder up to, but not including, the temporary home, so the
  // Kivandor, history, camera and date folders are checked too.
  for (fs::path p = *dir; p != home.path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
  // Creating it again is fine.
  EXPECT_TRUE(capture::CreateCameraStorageDir("cam_1", base::FromLocal(2025, 6, 1, 8)).has_value());
}

// A capture started a moment before the hour turns writes its next segment
// into the next hour's folder, which FFmpeg cannot create.
TEST(CaptureHistory, ACaptureStartFindsTheNextHoursFolderReady) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  ScopedTimeZone zone("<+07>-7");
  const fs::path cam = home / "Kivandor" / "history" / "cam_4";
  struct Case {
    base::Time now;
    fs::path current, next;
  };
  const Case cases[] = {
      {base::FromLocal(2025, 6, 1, 8, 59, 57), cam / "2025/06/01/08", cam / "2025/06/01/09"},
      {base::FromLocal(2024, 12, 31, 23, 59, 58), cam / "2024/12/31/23", cam / "2025/01/01/00"},
  };
  for (const auto& c : cases) {
    // For 08:59:57 the folders are hours 08 and 09; for 23:59:58 on 31 December the next folder
    // lies in 2025/01/01/00.
    ASSERT_TRUE(capture::PrepareHourFolders("cam_4", c.now).has_value());
    EXPECT_TRUE(fs::is_directory(c.current)) << c.current;
    EXPECT_TRUE(fs::is_directory(c.next)) << c.next;
  }
}

// FFmpeg's segment muxer expands the pattern from the same local time, so the
// segment lands in the folder GetCameraStorageDir names.
TEST(CaptureHistory, FFmpegWritesSegmentsWhereTheTreeSaysInLocalTime) {
  if (platform::LookPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir home;
  ScopedEnv appdata("APPDATA", home.path().string());
  ScopedTimeZone zone("<+09>-9");  // the child inherits TZ
  const base::Time now = base::Now();
  // Both the current hour's folder and the next one exist beforehand, because FFmpeg cannot create
  // folders and its run may cross the hour.
  ASSERT_TRUE(capture::CreateCameraStorageDir("cam_5", now).has_value());
  ASSERT_TRUE(capture::CreateCameraStorageDir("cam_5", now + std::chrono::hours(1)).has_value());

  // One second of a 5 fps test picture, cut on wall-clock minutes, with -strftime expanding the
  // pattern in the inherited time zone.
  const auto ran = platform::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc=s=64x48:r=5:d=1", "-c:v", "mpeg2video", "-f", "segment", "-segment_time",
                                  "60", "-segment_atclocktime", "1", "-strftime", "1",
                                  capture::SegmentPattern("cam_5")},
                                 std::chrono::seconds(30));
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(ran->status.ok()) << ran->err;

  std::vector<fs::path> segments;
  for (const auto& entry : fs::recursive_directory_iterator(home / "Kivandor/history/cam_5")) {
    if (entry.is_regular_file()) segments.push_back(entry.path());
  }
  ASSERT_EQ(segments.size(), 1u);
  const fs::path folder = segments[0].parent_path();
  // Either folder is accepted, since FFmpeg reads the clock after now was taken.
  EXPECT_TRUE(folder == capture::GetCameraStorageDir("cam_5", now) ||
              folder == capture::GetCameraStorageDir("cam_5", now + std::chrono::hours(1)))
      << folder;
  const std::string name = segments[0].filename().string();
  // "rec_" plus "MM-SS" plus ".ts" makes 4 + 5 + 3 = 12 characters.
  EXPECT_TRUE(name.starts_with("rec_") && name.ends_with(".ts") && name.size() == 12) << name;
}

}  // namespace
