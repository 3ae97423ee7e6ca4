// The FFmpeg commands of the transcoder and the editor, FFmpeg's progress
// lines and the error text of a failed run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "video/edit_command.h"
#include "video/ffmpeg_run.h"
#include "video/transcode_command.h"

namespace {

using Args = std::vector<std::string>;

// Joins arguments with single spaces so a whole command line compares as one string; an argument
// holding spaces cannot be told apart from two arguments.
std::string joined(const Args& args) { return base::Join(args, " "); }

TEST(TranscodeCommand, TheEncoderChoosesItsOptionsAndPixelFormat) {
  struct Case {
    std::string ffmpeg;
    std::string encoder;
    std::string hwAccel;
    std::string want;
  };
  // Each encoder brings its own rate options: libx264 a preset and CRF 23, h264_mf a fixed 2500k
  // bitrate, nvenc and qsv none; a non-empty hwAccel adds -hwaccel before the input and switches
  // the pixel format to nv12.
  const Case cases[] = {
      {"/usr/bin/ffmpeg", "libx264", "",
       "-loglevel error -progress pipe:1 -i in.mp4 -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p "
       "-c:a aac -movflags +faststart -y -f mp4 out.mp4"},
      {"/usr/bin/ffmpeg", "h264_nvenc", "cuda",
       "-loglevel error -progress pipe:1 -hwaccel cuda -i in.mp4 -c:v h264_nvenc -pix_fmt nv12 "
       "-c:a aac -movflags +faststart -y -f mp4 out.mp4"},
      {"/usr/bin/ffmpeg", "h264_mf", "",
       "-loglevel error -progress pipe:1 -i in.mp4 -c:v h264_mf -b:v 2500k -pix_fmt yuv420p "
       "-c:a aac -movflags +faststart -y -f mp4 out.mp4"},
      {"/opt/libs/ffmpeg_legacy", "h264_qsv", "qsv",
       "-loglevel error -progress pipe:1 -hwaccel qsv -i in.mp4 -c:v h264_qsv -pix_fmt nv12 "
       "-vf scale='min(1920,iw)':'min(1080,ih)' -c:a aac -movflags +faststart -y -f mp4 out.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(video::transcodeArgs(c.ffmpeg, c.encoder, c.hwAccel, "in.mp4", "out.mp4")), c.want);
  }
}

TEST(TranscodeCommand, WindowsOnlyDecodersAreNeverPassed) {
  // d3d11va and dxva2 turn into no hardware decoder at all, while cuda, qsv and vaapi pass through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {{"d3d11va", ""}, {"dxva2", ""},      {"cuda", "cuda"},
                                                       {"qsv", "qsv"},  {"vaapi", "vaapi"}, {"", ""}};
  for (const auto& [best, want] : cases) EXPECT_EQ(video::usableDecoder(best), want) << best;
}

TEST(DrawtextEscape, OperatorLinesAreDrawnAsGiven) {
  // Apostrophes are dropped, a colon gets one backslash in front, a backslash becomes four and a
  // percent sign gets two in front; other text, accents included, is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Don't: fragile", "Dont\\: fragile"},
      {"https://kivandor.example/proof/p1", "https\\://kivandor.example/proof/p1"},
      {"C:\\x", "C\\:\\\\\\\\x"},
      {"50%", "50\\\\%"},
      {"%{pts}", "\\\\%{pts}"},
      {"'''", ""},
      {"Hàng dễ vỡ", "Hàng dễ vỡ"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(video::EscapeDrawtext(text), want) << text;
}

TEST(PipLayout, InnerWidthAndCorner) {
  // The width is the background times percent over 100, raised to an even number and to at least
  // 320, with percent capped at 100: 1920 at 30% is 576, 1290 at 30% is 387 and becomes 388, 50 at
  // 1% becomes 320, 640 at 250% is 640, 1921 at 100% becomes 1922.
  const std::tuple<int, int, int> widths[] = {
      {1920, 30, 576}, {1290, 30, 388}, {50, 1, 320}, {640, 0, 320}, {640, 250, 640}, {1921, 100, 1922},
  };
  for (const auto& [background, percent, want] : widths) {
    EXPECT_EQ(video::pipWidth(background, percent), want) << background << " " << percent;
  }
  // Corner names match without regard to case, in short or long form; an unknown name such as
  // center falls back to top-left, 10 pixels in.
  const std::tuple<std::string, std::string, std::string> corners[] = {
      {"tl", "10", "10"},         {"TOP-RIGHT", "W-w-10", "10"},
      {"bl", "10", "H-h-10"},     {"BOTTOM-RIGHT", "W-w-10", "H-h-10"},
      {"br", "W-w-10", "H-h-10"}, {"center", "10", "10"},
  };
  for (const auto& [corner, x, y] : corners) {
    EXPECT_EQ(video::pipPosition(corner), std::make_pair(x, y)) << corner;
  }
}

// A two-camera command with the sub at bottom right and 30% wide; its durations of 40 and 55 s set
// the -t that editArgs writes below.
video::EditCommand twoCameras(const std::string& layout) {
  video::EditCommand command;
  command.layout = layout;
  command.overlayPosition = "br";
  command.widthPct = 30;
  command.proofLink = "https://app.example/proof/p1";
  command.encoder = "libx264";
  command.output = "/v/p1_piped.mp4";
  command.first = {"/v/main.mp4", 1920, 40, 3'000'000, 1'700'000'000'000, "SPX-1"};
  command.second = video::EditInput{"/v/sub.mp4", 1280, 55, 100, 1'700'000'100, "SPX-2"};
  return command;
}

TEST(EditCommand, EachLayoutHasItsGraph) {
  // The texts every graph ends with: the record time, drawn from seconds, at top left; the code at
  // top right; the proof link, its colon escaped and in a smaller font, at bottom right; then a
  // conversion to nv12.
  const std::string texts =
      ",drawtext=font='Arial':text='%{pts\\:localtime\\:1700000000}':fontcolor=white:fontsize=w/45:x=15:y=15:"
      "bordercolor=black:borderw=2:box=1:boxcolor=black@0.4:boxborderw=5"
      ",drawtext=font='Arial':text='SPX-1':fontcolor=white:fontsize=w/45:x=w-tw-15:y=15:"
      "bordercolor=black:borderw=2:box=1:boxcolor=black@0.4:boxborderw=5"
      ",drawtext=font='Arial':text='https\\://app.example/proof/p1':fontcolor=white:fontsize=w/55:x=w-tw-15:"
      "y=h-th-15:bordercolor=black:borderw=2:box=1:boxcolor=black@0.4:boxborderw=5"
      ",format=nv12";
  const std::pair<std::string, std::string> cases[] = {
      {"HSTACK",
       "[0:v]scale=-2:1080,fps=30[v0];[1:v]scale=-2:1080,fps=30[v1];[v0][v1]hstack=inputs=2,scale=w=1920:h=-16"},
      {"vstack",
       "[0:v]scale=1088:-2,fps=30[v0];[1:v]scale=1088:-2,fps=30[v1];[v0][v1]vstack=inputs=2,scale=w=1088:h=-16"},
      {"pip",
       "[0:v]tpad=stop_mode=clone:stop=-1[bg];[1:v]scale=576:-2[pip];[bg][pip]overlay=x=W-w-10:y=H-h-10:"
       "eof_action=repeat"},
      {"grid",
       "[0:v]tpad=stop_mode=clone:stop=-1[bg];[1:v]scale=576:-2[pip];[bg][pip]overlay=x=W-w-10:y=H-h-10:"
       "eof_action=repeat"},
  };
  for (const auto& [layout, graph] : cases) EXPECT_EQ(video::filterGraph(twoCameras(layout)), graph + texts) << layout;

  // With no second video the layout is ignored and only the texts are applied to the first input.
  video::EditCommand alone = twoCameras("hstack");
  alone.second.reset();
  EXPECT_EQ(video::filterGraph(alone), "[0:v]null" + texts);
}

TEST(EditCommand, OperatorLinesKeepTheirPlaces) {
  // Operator lines are placed by their index in texts, each a line lower than the one before; an
  // empty entry is skipped but keeps its slot, so C stays at index 2.
  video::EditCommand command = twoCameras("pip");
  command.texts = {"A", "", "C:\\x 50%"};
  const std::string graph = video::filterGraph(command);
  EXPECT_NE(graph.find("text='A':fontcolor=white:fontsize=w/45:x=15:y=15+((0+1)*w/36)"), std::string::npos);
  EXPECT_NE(graph.find("text='C\\:\\\\\\\\x 50\\\\%':fontcolor=white:fontsize=w/45:x=15:y=15+((2+1)*w/36)"),
            std::string::npos);
  EXPECT_EQ(graph.find("((1+1)"), std::string::npos);
}

TEST(EditCommand, TheLongerVideoSetsTheLengthAndTheEncoderItsOptions) {
  video::EditCommand command = twoCameras("pip");
  // -t is the longer of the two durations, 55 s, written with three decimals.
  EXPECT_EQ(joined(video::editArgs(command)),
            "-hide_banner -y -i /v/main.mp4 -i /v/sub.mp4 -filter_complex " + video::filterGraph(command) +
                " -t 55.000 -c:v libx264 -preset veryfast -crf 28 -c:a aac -pix_fmt yuv420p -movflags +faststart "
                "-progress pipe:1 -f mp4 /v/p1_piped.mp4");

  command.second.reset();
  command.first.duration = 0;
  command.encoder = "h264_nvenc";
  // With one input of unknown length no -t is passed, and nvenc adds no rate options between -c:v
  // and -c:a.
  const std::string alone = joined(video::editArgs(command));
  EXPECT_EQ(alone.find(" -t "), std::string::npos) << alone;
  EXPECT_NE(alone.find("-c:v h264_nvenc -c:a aac"), std::string::npos) << alone;

  struct Case {
    std::string encoder;
    int64_t size;
    double seconds;
    Args want;
  };
  // videotoolbox gets a bitrate of size*8/seconds kept between 1,000,000 and 5,000,000: 3,000,000
  // bytes over 30 s is 800,000 and is raised to 1,000,000; 30,000,000 over 60 s is 4,000,000;
  // 300,000,000 over 60 s is 40,000,000 and is cut to 5,000,000. No duration or a negative size
  // gives 2M.
  const Case cases[] = {
      {"h264_videotoolbox", 3'000'000, 30, {"-b:v", "1000000"}},
      {"h264_videotoolbox", 30'000'000, 60, {"-b:v", "4000000"}},
      {"h264_videotoolbox", 300'000'000, 60, {"-b:v", "5000000"}},
      {"h264_videotoolbox", 3'000'000, 0, {"-b:v", "2M"}},
      {"h264_videotoolbox", -1, 30, {"-b:v", "2M"}},
      {"h264_qsv", 1, 1, {"-global_quality", "28", "-preset", "veryfast"}},
      {"libx264", 1, 1, {"-preset", "veryfast", "-crf", "28"}},
      {"h264_amf", 1, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(video::encoderOptions(c.encoder, c.size, c.seconds), c.want) << c.encoder;
}

TEST(EditCommand, APictureInPictureOfUnknownLengthWouldNeverEnd) {
  struct Case {
    std::string layout;
    double first, second;  // seconds; below 0: no second video
    bool endless;
  };
  // Only pip and grid with both lengths unknown count as endless; a known sub length, no sub video
  // at all, or a stack layout does not.
  const Case cases[] = {
      {"pip", 0, 0, true},      {"grid", 0, 0, true},     {"pip", 0, 3, false},
      {"pip", 0, -1, false},    {"hstack", 0, 0, false},  {"vstack", 0, 0, false},
  };
  for (const Case& c : cases) {
    video::EditCommand command = twoCameras(c.layout);
    command.first.duration = c.first;
    if (c.second < 0) {
      command.second.reset();
    } else {
      command.second->duration = c.second;
    }
    EXPECT_EQ(video::runsWithoutEnd(command), c.endless) << c.layout << " " << c.first << " " << c.second;
  }
}

TEST(EditCommand, TheRecordTimeIsDrawnFromSeconds) {
  video::EditCommand command = twoCameras("pip");
  // The same second is drawn whether recordAt is given in milliseconds or in seconds, so a
  // millisecond value is scaled down.
  for (const int64_t recordAt : {int64_t{1'700'000'000'000}, int64_t{1'700'000'000}}) {
    command.first.recordAt = recordAt;
    EXPECT_NE(video::filterGraph(command).find("text='%{pts\\:localtime\\:1700000000}'"), std::string::npos);
  }
}

TEST(FFmpegProgress, OutTimeLinesAgainstTheExpectedDuration) {
  struct Case {
    std::string line;
    double duration;
    double elapsed;
    std::optional<std::pair<int, int>> want;  // percent, seconds left
  };
  // out_time_ms is read as microseconds: 30,000,000 against 60 s is 50%. Percent is cut, not
  // rounded (59,999,999 gives 99), and capped at 100. The time left is the elapsed time scaled by
  // what remains (10 s at 50% leaves 10 s), and is 0 after only 4 s or at 6%. N/A, a negative
  // value, a zero duration and any other key give nothing.
  const Case cases[] = {
      {"out_time_ms=30000000", 60, 10, std::pair{50, 10}}, {"out_time_ms=30000000", 60, 4, std::pair{50, 0}},
      {"out_time_ms=4000000", 60, 10, std::pair{6, 0}},    {"out_time_ms=90000000", 60, 10, std::pair{100, 0}},
      {"out_time_ms=59999999", 60, 20, std::pair{99, 0}},  {"out_time_ms=N/A", 60, 10, std::nullopt},
      {"out_time_ms=-23219", 60, 10, std::nullopt},        {"out_time_ms=30000000", 0, 10, std::nullopt},
      {"out_time=00:00:30.000000", 60, 10, std::nullopt},  {"progress=continue", 60, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = video::parseProgressLine(c.line, c.duration, c.elapsed);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(std::pair(got->percent, got->remaining), *c.want) << c.line;
    }
  }
}

TEST(FFmpegFailure, TheLastFiveLinesOfTheErrorOutputFollowTheWaitError) {
  // A blank error output leaves the wait error alone; otherwise the last five lines follow it,
  // joined by " | ".
  EXPECT_EQ(video::failureText("exit status 1", "  \n"), "exit status 1");
  EXPECT_EQ(video::failureText("exit status 1", "a\nb\nc\n"), "exit status 1. FFmpeg Error: a | b | c");
  EXPECT_EQ(video::failureText("exit status 1", "1\n2\n3\n4\n5\n6\n7\n"),
            "exit status 1. FFmpeg Error: 3 | 4 | 5 | 6 | 7");
  // Status lines end in a carriage return only.
  EXPECT_EQ(video::failureText("exit status 8", "frame=1\rframe=2\rError opening output\n"),
            "exit status 8. FFmpeg Error: frame=1 | frame=2 | Error opening output");
  // Only the program path is quoted; the arguments are joined as they are, even when they hold
  // spaces.
  EXPECT_EQ(video::commandText("/usr/bin/ffmpeg", {"-i", "a b.mp4"}), "\"/usr/bin/ffmpeg\" -i a b.mp4");
}

}  // namespace
