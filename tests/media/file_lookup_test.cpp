/*
 * Tests storage lookup and ffmpeg helpers directly, without HTTP. FindLocalFileSmart and
 * FindLocalFileByMetadata run against files laid out in year/month/day folders. parseVideoInfo
 * runs on report text, and GetVideoInfo and getFileMD5 on a clip made by the system ffmpeg.
 * extractFFmpegError picks one line from ffmpeg output. Table cases stream their name or input
 * into each failure message.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "media/config_routes.h"
#include "media/storage.h"
#include "platform/process.h"
#include "support/time_zone.h"
#include "tools/video_info.h"
#include "tools_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FindLocalFileSmart, RecordPathThenDayFolderOfTheRecordTime) {
  toolstest::UserFolders folders;
  // The zone fixes which day folder a record time falls in.
  testsupport::ScopedTimeZone zone("<+07>-7");
  const fs::path storage = folders.root() / "clips";
  (void)media::saveConfigPath(storage.string());  // kept in use even without a database
  // 1,700,000,000 s is 2023-11-14 22:13:20 UTC: 2023-11-15 05:13 at +07.
  const fs::path day = storage / "2023" / "11" / "15";
  testsupport::WriteFile(day / "order-1.mp4", "clip one");
  testsupport::WriteFile(day / "proof-9.mp4", "clip of proof 9");
  testsupport::WriteFile(folders.root() / "elsewhere.mp4", "clip elsewhere");
  // A folder with a clip's name must not count as a found file.
  fs::create_directories(day / "folder.mp4");
  // This hash matches the day-folder clip, so it also serves as a differing hash for the file
  // elsewhere.
  const std::string hash = *base::FileXXH64Hex((day / "order-1.mp4").string());
  const std::string elsewhere = (folders.root() / "elsewhere.mp4").string();
  const std::string elsewhereHash = *base::FileXXH64Hex(elsewhere);

  struct Case {
    std::string name;
    std::string filePath;
    int64_t recordAt;
    std::string xxhash;
    bool checkHash;
    std::string found;
  };
  // The record's own path is tried first. With checking on, a differing hash rejects it, and the
  // day-folder search then needs a record time, given in seconds or milliseconds. A foreign path
  // contributes only its base name, and an empty or "undefined" name falls back to the proof id
  // plus ".mp4".
  const Case cases[] = {
      {"the record's own path", elsewhere, 0, "", true, elsewhere},
      {"own path with its hash", elsewhere, 0, elsewhereHash, true, elsewhere},
      {"own path, hash differs, nothing dated", elsewhere, 0, hash, true, ""},
      {"own path, hash differs, not checked", elsewhere, 0, hash, false, elsewhere},
      {"bare name in the day folder (seconds)", "order-1.mp4", 1'700'000'000, hash, true, (day / "order-1.mp4").string()},
      {"name taken from a foreign path (milliseconds)", "C:\\clips\\order-1.mp4", 1'700'000'000'000, "", true,
       (day / "order-1.mp4").string()},
      {"undefined name: proof id", "undefined", 1'700'000'000'000, "", true, (day / "proof-9.mp4").string()},
      {"empty name: proof id", "", 1'700'000'000, "", true, (day / "proof-9.mp4").string()},
      {"hash differs in the day folder", "order-1.mp4", 1'700'000'000, "0000000000000000", true, ""},
      {"hash differs, not checked", "order-1.mp4", 1'700'000'000, "0000000000000000", false,
       (day / "order-1.mp4").string()},
      {"another day", "order-1.mp4", 1'600'000'000, "", true, ""},
      {"a folder is not a file", "folder.mp4", 1'700'000'000, "", true, ""},
      {"no record time", "order-1.mp4", 0, "", true, ""},
  };
  for (const Case& c : cases) {
    models::CloudMediaMetadata media;
    media.proofId = "proof-9";
    media.filePath = c.filePath;
    media.recordAt = c.recordAt;
    media.xxhash = c.xxhash;
    EXPECT_EQ(media::FindLocalFileSmart(c.checkHash, media), c.found) << c.name;
    if (c.checkHash) {
      // With checking on, the metadata lookup must find the same file as the smart lookup.
      EXPECT_EQ(media::FindLocalFileByMetadata(media), c.found) << c.name;
    }
  }
}


TEST(VideoInfo, ReadFromFFmpegsReport) {
  struct Case {
    std::string report;
    int width, height;
    std::string codec;
    double duration;
  };
  // Durations keep whole seconds: 00:01:05.48 gives 65. hevc is reported as "h265". A report with
  // no Duration line, or one cut short, gives 0, and a report with no video stream leaves width,
  // height and codec empty.
  const Case cases[] = {
      {"  Duration: 00:01:05.48, start: 0.000000, bitrate: 1205 kb/s\n"
       "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1280x720 [SAR 1:1 DAR 16:9], 25 fps\n",
       1280, 720, "h264", 65},
      {"  Duration: 01:00:00.00\n  Stream #0:0(und): Video: hevc (Main) (hvc1 / 0x31637668), yuv420p, 1920x1080, 30 fps\n",
       1920, 1080, "h265", 3600},
      {"  Stream #0:0: Video: mjpeg (Baseline), yuvj422p(pc, bt470bg/unknown/unknown), 640x480, 10 tbr\n", 640, 480,
       "mjpeg", 0},
      {"  Duration: N/A, bitrate: N/A\n  Stream #0:0: Audio: aac\n", 0, 0, "", 0},
      {"  Duration: 00:00:0", 0, 0, "", 0},  // too short to hold a duration
      {"", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    const tools::VideoInfo info = tools::parseVideoInfo(c.report);
    EXPECT_EQ(info.width, c.width) << c.report;
    EXPECT_EQ(info.height, c.height) << c.report;
    EXPECT_EQ(info.codec, c.codec) << c.report;
    EXPECT_EQ(info.duration, c.duration) << c.report;
  }
}

TEST(VideoInfo, GeneratedClipThroughTheRealFFmpeg) {
  toolstest::UserFolders folders;  // an empty tools folder: the system's ffmpeg serves
  const fs::path clip = folders.root() / "clip.mp4";
  // testsrc makes a 320x240 clip, 3 seconds long at 10 frames a second, encoded with libx264,
  // which the checks below read back.
  auto made = platform::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()},
                            60s);
  // The message shows ffmpeg's error output if it ran, or why it could not be started.
  ASSERT_TRUE(made && made->status.ok()) << (made ? made->err : made.error().message());
  const tools::VideoInfo info = tools::GetVideoInfo(clip.string());
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.duration, 3);

  // A missing file yields zeros and an empty codec instead of an error.
  const tools::VideoInfo none = tools::GetVideoInfo((folders.root() / "missing.mp4").string());
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.codec, "");
  EXPECT_EQ(none.duration, 0);
  // An MD5 digest is 32 hex characters; a missing file gives an empty result.
  EXPECT_EQ(tools::getFileMD5(clip.string())->size(), 32u);
  EXPECT_FALSE(tools::getFileMD5((folders.root() / "missing.mp4").string()));
}

TEST(ExtractFFmpegError, MostTellingLine) {
  // Banner lines such as version, configuration and library lines never count. With no telling
  // word, the last non-blank line is taken; with only banner lines, the result is empty.
  const std::pair<std::string, std::string> cases[] = {
      {"ffmpeg version 5.1\nbuilt with gcc\nconfiguration: --x\nlibavutil 57\n"
       "[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized\nrtsp://cam/1: Server returned 401\n",
       "[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized"},  // the last line that holds a telling word
      {"Input #0\nrtsp://10.0.0.5:554/stream1: Connection refused\n\n", "rtsp://10.0.0.5:554/stream1: Connection refused"},
      {"Error opening input\nsome detail\n", "Error opening input"},
      {"first\nsecond\n  \n", "second"},
      {"ffmpeg version 5.1\nlibswscale 6\n", ""},
      {"", ""},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(tools::extractFFmpegError(output), line) << output;
}

}  // namespace
