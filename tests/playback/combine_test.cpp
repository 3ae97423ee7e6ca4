/*
 * Tests the combine endpoint and its helpers: the output path for a source, the cleaning of source
 * values, and the drawtext filters built from overlay texts, with their corner tags, automatic
 * placement, escaping and refusal of entries that fail safeDrawtextEntry. Full jobs run through
 * the playback server, which streams one JSON object per line: a starting line, optional warnings,
 * progress lines and a final success or error line. Only one job runs at a time: a second caller
 * joins it, and the job is stopped, with its partial output deleted, once every caller has gone.
 * Some tests run ffmpeg, both directly and through the server.
 */
#include "playback/combine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api/json.h"
#include "base/partial_file.h"
#include "base/time.h"
#include "net/url.h"
#include "platform/process.h"
#include "playback/text_overlays.h"
#include "playback_world.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits the body at line feeds and parses each line as JSON; a parse failure fails the test
// through value().
std::vector<api::Json> lines(const std::string& body) {
  std::vector<api::Json> parsed;
  size_t from = 0;
  for (size_t end = body.find('\n'); end != std::string::npos; end = body.find('\n', from)) {
    parsed.push_back(api::ParseJSON(body.substr(from, end - from)).value());
    from = end + 1;
  }
  // from only reaches the end of the body if the last character is a line feed or the body is
  // empty, so an unfinished last line is caught here.
  EXPECT_EQ(from, body.size()) << "every line ends with a line feed";
  return parsed;
}

// The partial files (outputs being written) in a folder.
std::vector<std::string> partialsIn(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (base::IsPartialFileName(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

TEST(CombineOutput, BesideALocalSourceOrInTheGivenFolderForARemoteOne) {
  // A local source gets its output beside it, with _combined before the extension; a remote one
  // goes to the given folder, named from the last segment of its path without the query; a remote
  // name without an extension, as in the rtsp case, gets .mp4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v/a.mp4", "/v/a_combined.mp4"},
      {"/v/clip.final.mkv", "/v/clip.final_combined.mkv"},
      {"/v/noext", "/v/noext_combined"},
      {"https://cdn.example.com/clips/x.mp4?sig=1", "/out/x_combined.mp4"},
      {"https://cdn.example.com/clips/x.webm", "/out/x_combined.webm"},
      {"rtsp://cam/live", "/out/live_combined.mp4"},
      {"https://cdn.example.com/a.mkv?x=1", "/out/a.mkv_combined.mp4"},
  };
  for (const auto& [source, output] : cases) {
    EXPECT_EQ(playback::combinedOutputPath(source, "/out"), output) << source;
  }
  // When a remote address gives no usable file name, the output still lands in the given folder,
  // under a name starting with combined_.
  for (const char* nameless : {"https://cdn.example.com/", "https://cdn.example.com/..", "https://h/.?x"}) {
    const std::string output = playback::combinedOutputPath(nameless, "/out");
    EXPECT_TRUE(output.starts_with("/out/combined_")) << nameless << " -> " << output;
    EXPECT_EQ(fs::path(output).parent_path(), "/out") << nameless;
  }
}

TEST(CombineOutput, SourceValuesAreTrimmedAndRemoteOnesUnescaped) {
  // Surrounding spaces and quotes are trimmed; a percent-escaped value is unescaped only if that
  // makes it a remote address, so a local path keeps its escapes, and a value made only of quotes
  // becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \"/v/a b.mp4\" ", "/v/a b.mp4"},
      {"'https://h/x.mp4'", "https://h/x.mp4"},
      {"https%3A%2F%2Fh%2Fx.mp4", "https://h/x.mp4"},
      {"/v/100%25.mp4", "/v/100%25.mp4"},  // unescaped it would not be remote: kept
      {"https://h/a%20b.mp4", "https://h/a%20b.mp4"},
      {"\"'\"", ""},
  };
  for (const auto& [value, source] : cases) EXPECT_EQ(playback::sourceParam(value), source) << value;
}

TEST(TextOverlays, PlacesFollowCornerTagsThenTheAutomaticOrder) {
  // Font size 38 and line step 53. The empty text is dropped; A to D fill the corners top-left,
  // top-right, bottom-right, bottom-left; E goes below A at y = 10 + 53 = 63; the @bl tag sets its
  // own corner, and the colon in its text is escaped.
  const auto filters = playback::textOverlayFilters({"A", "B", "C", "D", "E", "", "@bl(Order 12:30)"}, 38, 53).filters;
  ASSERT_EQ(filters.size(), 6u);
  const std::string style = ":bordercolor=black:borderw=2";
  EXPECT_EQ(filters[0], "drawtext=text='A':fontcolor=white:fontsize=38:x=10:y=10" + style);
  EXPECT_EQ(filters[1], "drawtext=text='B':fontcolor=white:fontsize=38:x=w-tw-10:y=10" + style);
  EXPECT_EQ(filters[2], "drawtext=text='C':fontcolor=white:fontsize=38:x=w-tw-10:y=h-th-10" + style);
  EXPECT_EQ(filters[3], "drawtext=text='D':fontcolor=white:fontsize=38:x=10:y=h-th-10" + style);
  EXPECT_EQ(filters[4], "drawtext=text='E':fontcolor=white:fontsize=38:x=10:y=63" + style);
  EXPECT_EQ(filters[5], "drawtext=text='Order 12\\:30':fontcolor=white:fontsize=38:x=10:y=h-th-10" + style);
  // The font size follows the frame width: 1920 gives 38 and 640 gives 12, while a width of 0
  // gives 25; the step for 38 is 53 and for 12 it is 20.
  EXPECT_EQ(playback::overlayFontSize(1920), 38);
  EXPECT_EQ(playback::overlayLineStep(38), 53);
  EXPECT_EQ(playback::overlayFontSize(640), 12);
  EXPECT_EQ(playback::overlayLineStep(12), 20);
  EXPECT_EQ(playback::overlayFontSize(0), 25);
}

TEST(TextOverlays, ClockTagShowsLocalTimeFromItsInstant) {
  // A POSIX zone string for UTC+7; the sign is inverted in this syntax.
  const testsupport::ScopedTimeZone zone("<+07>-7");
  // @time(1700000000) becomes a gmtime expansion of the instant plus the zone's offset, 1700000000
  // + 25200 = 1700025200, so the UTC clock shows local time; an instant that does not parse, as in
  // @time(abc), is taken as zero, leaving only 25200.
  const auto filters = playback::textOverlayFilters({"Packed @time(1700000000)", "@tr(@time(abc))"}, 20, 28).filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0],
            "drawtext=text='Packed %{pts\\:gmtime\\:1700025200}':fontcolor=white:fontsize=20:x=10:y=10"
            ":bordercolor=black:borderw=2");
  EXPECT_EQ(filters[1],
            "drawtext=text='%{pts\\:gmtime\\:25200}':fontcolor=white:fontsize=20:x=w-tw-10:y=10"
            ":bordercolor=black:borderw=2");
}

TEST(TextOverlays, OwnDrawtextFiltersAreCompletedOrRefused) {
  // Refused for reading files, passing a bare path, chaining more filters with a comma or
  // semicolon, an unclosed quote, a trailing backslash, or the reload option.
  const std::vector<std::string> refused = {"drawtext=textfile=/etc/passwd",
                                            "drawtext=fontfile=/etc/shadow:text=x",
                                            "drawtext=/etc/passwd",
                                            "drawtext=text=a,movie=/etc/passwd",
                                            "drawtext=text=a;[x]null",
                                            "drawtext=text='open",
                                            "drawtext=text=a\\",
                                            "drawtext=text=a:reload=1"};
  std::vector<std::string> entries = {"drawtext=text='A':x=5:y=5", "drawtext=text='B':fontcolor=red"};
  entries.insert(entries.end(), refused.begin(), refused.end());
  // A comma escaped inside a quoted text is accepted.
  entries.push_back("drawtext=text='a\\,b'");
  const auto overlays = playback::textOverlayFilters(entries, 20, 28);
  ASSERT_EQ(overlays.filters.size(), 3u);
  // Own entries keep their options and get the missing ones appended; A has its own position and
  // takes no automatic place, so B gets the first place, top-left, and the last entry the second,
  // top-right.
  EXPECT_EQ(overlays.filters[0], "drawtext=text='A':x=5:y=5:fontsize=20:fontcolor=white:bordercolor=black:borderw=2");
  EXPECT_EQ(overlays.filters[1], "drawtext=text='B':fontcolor=red:x=10:y=10:fontsize=20:bordercolor=black:borderw=2");
  EXPECT_EQ(overlays.filters[2],
            "drawtext=text='a\\,b':x=w-tw-10:y=10:fontsize=20:fontcolor=white:bordercolor=black:borderw=2");
  // The refused entries come back in their input order.
  EXPECT_EQ(overlays.refused, refused);
}

// The text of a corner tag is drawn as it is written, also when it reads
// like a filter: it is one drawtext of that text, in the tag's corner. What
// FFmpeg draws is compared with the same text read from a file, which
// drawtext takes as it is.
TEST(TextOverlays, ACornerTaggedFilterIsDrawnAsItsText) {
  // A tagged text is drawn as its literal text even when it reads like a filter, so nothing is
  // refused.
  const auto overlays =
      playback::textOverlayFilters({"@tr(drawtext=text='Z')", "@br(drawtext=textfile=/etc/passwd:x=1)"}, 20, 28);
  EXPECT_TRUE(overlays.refused.empty());
  ASSERT_EQ(overlays.filters.size(), 2u);
  // Each quote in the text becomes the sequence '\'' of the filter syntax, which closes the quoted
  // value, adds an escaped quote and opens it again.
  EXPECT_EQ(overlays.filters[0], R"(drawtext=text='drawtext=text=\'\''Z\'\''':fontcolor=white:fontsize=20)"
                                 ":x=w-tw-10:y=10:bordercolor=black:borderw=2");
  EXPECT_EQ(overlays.filters[1], R"(drawtext=text='drawtext=textfile=/etc/passwd\:x=1':fontcolor=white:fontsize=20)"
                                 ":x=w-tw-10:y=h-th-10:bordercolor=black:borderw=2");
  // The generated filters pass the same check as caller-supplied ones.
  for (const std::string& filter : overlays.filters) EXPECT_TRUE(playback::safeDrawtextEntry(filter)) << filter;

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "text.txt", "drawtext=text='Z'");
  // Renders one 320x240 blue frame through the filter and returns the last comma-separated field
  // of the framemd5 output, the frame's hash.
  const auto frame = [](const std::string& filter) {
    auto run = platform::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=320x240:d=0.04", "-vf",
                              filter, "-f", "framemd5", "-"},
                             60s);
    EXPECT_TRUE(run && run->status.ok()) << filter << (run ? run->err : "");
    return run ? run->out.substr(run->out.rfind(',') + 1) : "";
  };
  const std::string style = ":fontcolor=white:fontsize=20:x=w-tw-10:y=10:bordercolor=black:borderw=2";
  // The escaped text must draw exactly what drawtext draws from a file holding the raw text, and
  // differ from drawing just Z.
  EXPECT_EQ(frame(overlays.filters[0]), frame("drawtext=textfile=" + (dir / "text.txt").string() + style));
  EXPECT_NE(frame(overlays.filters[0]), frame("drawtext=text='Z'" + style));
}

TEST(TextOverlays, PlainTextsCannotAddOptionsOrFilters) {
  struct Case {
    std::string text;
    std::string value;  // what stands between text= and :fontcolor
  };
  // Quotes are written as '\'', colons and backslashes get a backslash, and brackets or semicolons
  // are left as they are inside the quotes, so none can end the value or add an option.
  const std::vector<Case> cases = {
      {"it's", R"('it\'\''s')"},
      {"a:textfile=/etc/passwd", R"('a\:textfile=/etc/passwd')"},
      {"a',movie=/x,'", R"('a\'\'',movie=/x,\'\''')"},
      {"C:\\new\\", R"('C\:\\new\\')"},
      {"[in];[x]", "'[in];[x]'"},
      // Texts with expansions keep their own escapes; bare colons and
      // quotes are still escaped.
      {"%{localtime\\:%X}:textfile=/etc/passwd", R"('%{localtime\:%X}\:textfile=/etc/passwd')"},
      {"%{pts}\\", R"('%{pts}\\')"},
  };
  for (const Case& c : cases) {
    const auto filters = playback::textOverlayFilters({c.text}, 20, 28).filters;
    ASSERT_EQ(filters.size(), 1u) << c.text;
    EXPECT_EQ(filters[0], "drawtext=text=" + c.value +
                              ":fontcolor=white:fontsize=20:x=10:y=10"
                              ":bordercolor=black:borderw=2")
        << c.text;
    // Every escaped plain text passes the check for caller-supplied entries.
    EXPECT_TRUE(playback::safeDrawtextEntry(filters[0])) << filters[0];
  }
}

class CombineTest : public testing::Test {
 protected:
  std::string combine(const std::string& query) { return "/api/video/combine?" + query; }
  // Paths go into the query percent-escaped.
  std::string param(const fs::path& path) { return net::QueryEscape(path.string()); }

  playbacktest::PlaybackWorld world_;
};

TEST_F(CombineTest, TwoClipsWithTextsBecomeOnePlayableVideoBesideTheMain) {
  const fs::path main = world_.storage() / "2025" / "a.mp4";
  const fs::path sub = world_.storage() / "2025" / "b.mp4";
  playbacktest::MakeClip(main, {.seconds = 2, .width = 320, .height = 240});
  playbacktest::MakeClip(sub, {.seconds = 3, .width = 160, .height = 120, .audio = false});

  // The second text looks like an option but is drawn as text, while the own filter is completed
  // and kept.
  const auto reply = world_.Get(combine("main=" + param(main) + "&sub=" + param(sub) + "&position=BR&width=25" +
                                        "&texts=Order+12%3A30&texts=" + net::QueryEscape("x:textfile=/etc/passwd") +
                                        "&filters=" + net::QueryEscape("drawtext=text='Packed':x=5:y=5")));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  const auto parsed = lines(reply.body);
  ASSERT_GE(parsed.size(), 2u);
  // Compared after parsing and, on the raw body, with the spacing the stream itself writes.
  EXPECT_EQ(parsed.front().dump(),
            R"({"status":"starting","main":"a.mp4","sub":"b.mp4","description":"processing video"})");
  EXPECT_TRUE(reply.body.starts_with(R"({"status": "starting", "main": "a.mp4", )"));
  // Lines between the first and the last are progress lines, each with more progress than the one
  // before.
  for (size_t i = 1; i + 1 < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i]["status"], "processing");
    if (i > 1) {
      EXPECT_GT(parsed[i]["progress"], parsed[i - 1]["progress"]);
    }
  }
  const fs::path output = world_.storage() / "2025" / "a_combined.mp4";
  // The output sits beside the main clip, named after it.
  EXPECT_EQ(parsed.back().dump(), api::Json({{"status", "success"}, {"file", output.string()}}).dump());

  const auto probed = playbacktest::Probe(output);
  // The output keeps the main clip's size and audio, and its length is that of the longer clip.
  EXPECT_EQ(probed.width, 320);
  EXPECT_EQ(probed.height, 240);
  EXPECT_TRUE(probed.audio);
  EXPECT_NEAR(probed.seconds, 3.0, 0.5);  // the longer of the two
}

TEST_F(CombineTest, OnlySubGivenNamesTheOutputAfterIt) {
  const fs::path sub = world_.storage() / "only.mp4";
  playbacktest::MakeClip(sub, {.seconds = 1, .audio = false});
  // With only a sub clip, main is empty and the output is named after the sub clip.
  const auto parsed = lines(world_.Get(combine("sub=" + param(sub) + "&text=hello")).body);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front()["main"], "");
  EXPECT_EQ(parsed.back()["status"], "success");
  EXPECT_EQ(parsed.back()["file"], (world_.storage() / "only_combined.mp4").string());
  EXPECT_EQ(playbacktest::Probe(world_.storage() / "only_combined.mp4").width, 320);
}

TEST_F(CombineTest, MissingSourcesEndTheJobWithTheirLine) {
  // A file outside the storage folder is refused as if missing; only its name appears in the
  // message.
  testsupport::WriteFile(world_.root() / "outside.mp4", "x");
  const fs::path sub = world_.storage() / "b.mp4";
  testsupport::WriteFile(sub, "x");
  struct Case {
    std::string query;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"", R"({"status": "error", "message": "missing both main and sub params"})"},
      {"main=%22+%22", R"({"status": "error", "message": "missing both main and sub params"})"},
      {"main=" + param(world_.root() / "outside.mp4") + "&sub=" + param(sub),
       R"({"status": "error", "message": "main video file not found or invalid: outside.mp4"})"},
      {"main=" + param(sub) + "&sub=" + param(world_.storage() / "none.mp4"),
       R"({"status": "error", "message": "sub video file not found or invalid: none.mp4"})"},
  };
  for (const Case& c : cases) {
    const auto reply = world_.Get(combine(c.query));
    // The stream has already begun, so the status is 200 even on error, and the error is the last
    // line.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.ends_with(c.last + "\n")) << c.query << "\n" << reply.body;
  }
  // A job that failed before it started leaves nothing running.
  EXPECT_FALSE(playback::CombineRunning());
}

TEST_F(CombineTest, ASecondCallerJoinsTheRunningJob) {
  const fs::path main = world_.storage() / "long.mp4";
  // A 20-second clip at the veryslow preset keeps the job running long enough for a second caller.
  playbacktest::MakeClip(main, {.seconds = 20, .width = 640, .height = 480, .audio = false, .fps = 25});
  auto first = std::async(std::launch::async, [&] {
    return world_.Get(combine("main=" + param(main) + "&preset=veryslow&crf=18"), {}, 300s);
  });
  ASSERT_TRUE(testsupport::Eventually([] { return playback::CombineRunning(); }, 30s));
  // Whatever it asks for, it follows the running job.
  const auto joined = world_.Get(combine("main=/elsewhere.mp4"), {}, 300s);
  const auto own = first.get();
  const auto joinedLines = lines(joined.body);
  ASSERT_GE(joinedLines.size(), 2u);
  // A joining caller starts with a progress line marked as joining, not with a starting line.
  EXPECT_TRUE(joined.body.starts_with(R"({"status": "processing", "progress": )")) << joined.body;
  EXPECT_EQ(joinedLines.front()["message"], "joining existing process");
  EXPECT_EQ(joinedLines.back()["status"], "success");
  EXPECT_EQ(joinedLines.back()["file"], (world_.storage() / "long_combined.mp4").string());
  // Both callers get the same final line.
  EXPECT_EQ(lines(own.body).back(), joinedLines.back());
}

TEST_F(CombineTest, JobEndsWhenEveryCallerHasGone) {
  const fs::path main = world_.storage() / "long.mp4";
  playbacktest::MakeClip(main, {.seconds = 60, .width = 640, .height = 480, .audio = false, .fps = 25});
  // A good output of an earlier combine: never touched by one that does not end.
  const fs::path earlier = world_.storage() / "long_combined.mp4";
  // An existing output under the final name must survive a combine that is stopped.
  playbacktest::MakeClip(earlier, {.seconds = 1, .audio = false});
  const std::string earlierBytes = testsupport::ReadFile(earlier);
  auto caller = std::make_unique<playbacktest::HeldRequest>(world_.port(),
                                                         combine("main=" + param(main) + "&preset=veryslow"), true);
  // Waits until exactly one ffmpeg child of this process is running.
  ASSERT_TRUE(testsupport::Eventually([] { return testsupport::ChildProcesses("ffmpeg").size() == 1; }, 30s));
  // FFmpeg writes the partial name; the output's name is the earlier one's.
  ASSERT_TRUE(testsupport::Eventually([&] { return partialsIn(world_.storage()).size() == 1; }, 30s));
  EXPECT_EQ(testsupport::ReadFile(earlier), earlierBytes);
  // With its only caller gone, the job must stop, end ffmpeg and delete its partial file.
  caller->HangUp();
  EXPECT_TRUE(testsupport::Eventually([] { return !playback::CombineRunning(); }, 20s));
  EXPECT_TRUE(testsupport::ChildProcesses("ffmpeg").empty());
  EXPECT_EQ(testsupport::ReadFile(earlier), earlierBytes);
  EXPECT_EQ(partialsIn(world_.storage()), std::vector<std::string>{});
}

// Filter entries that are not safe are left out and said so, in the stream
// (a warning line every caller gets) and in the log; a corner-tagged one is
// drawn as its text.
TEST_F(CombineTest, UnsafeTextFiltersAreToldInTheStreamAndTheLog) {
  const fs::path main = world_.storage() / "w.mp4";
  playbacktest::MakeClip(main, {.seconds = 1, .audio = false});
  // The log goes to standard error, captured here for the checks below.
  testing::internal::CaptureStderr();
  const auto reply = world_.Get(combine("main=" + param(main) + "&texts=" +
                                        net::QueryEscape("drawtext=textfile=/etc/passwd") + "&texts=" +
                                        net::QueryEscape("@tr(drawtext=text='Z')")));
  const std::string logged = testing::internal::GetCapturedStderr();
  const auto parsed = lines(reply.body);
  ASSERT_GE(parsed.size(), 3u) << reply.body;
  // The refused entry gets a warning line right after the starting line; the tagged one is drawn
  // as text and gets none.
  EXPECT_EQ(parsed[1].dump(),
            R"({"status":"warning","message":"unsafe text filter left out: drawtext=textfile=/etc/passwd"})");
  EXPECT_EQ(parsed.back()["status"], "success") << reply.body;
  EXPECT_NE(logged.find("[recorder] unsafe text filter left out"), std::string::npos) << logged;
  EXPECT_NE(logged.find("drawtext=textfile=/etc/passwd"), std::string::npos) << logged;
  // The logged filter for the tagged entry shows each backslash of the filter doubled.
  EXPECT_NE(logged.find(R"(drawtext=text='drawtext=text=\\'\\''Z)"), std::string::npos) << logged;
}

}  // namespace
