/*
 * Checks which custom FFmpeg options a camera may carry, and what happens to refused options that
 * are already stored. CustomArgsRefusal judges a text for one part, input or output: it returns a
 * message naming the refused option or word, or nothing when everything passes. BuildCaptureArgs
 * then leaves each refused option out of the command line, keeps the allowed ones, and logs every
 * omission with the camera id on standard error.
 */
#include "capture/custom_arg_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/command_lines.h"

namespace {

using capture::CaptureArgsInput;
using capture::CustomArgsPart;
using Args = std::vector<std::string>;

// Short names for the part a text belongs to. Input and output have separate allowed sets, so one
// option can pass in one part and be refused in the other.
constexpr auto kIn = CustomArgsPart::Input;
constexpr auto kOut = CustomArgsPart::Output;

TEST(CustomArgRules, OnlyAllowedOptionsWithTheirValues) {
  struct Case {
    std::string text;
    CustomArgsPart part;
    std::string refusal;  // empty: allowed
  };
  // Allowed rows check option names and values together, including 'none' in any case. Refused
  // rows give the exact message for each kind of fault: an unknown or forbidden name, a value
  // outside the option's allowed form, a value after a flag, a missing or empty value, or a word
  // that is not an option. Quotes are removed before values are checked, as the drawtext and
  // scale='1280:720' rows show.
  const Case cases[] = {
      // What a camera's input needs.
      {"-rtsp_transport udp -rtsp_flags prefer_tcp -timeout 5000000 -rw_timeout 8000000", kIn, ""},
      {"-stimeout 15000000 -analyzeduration 1000k -probesize 5M -rtbufsize 100M -buffer_size 4096", kIn, ""},
      {"-fflags +genpts+discardcorrupt -flags low_delay -use_wallclock_as_timestamps 1", kIn, ""},
      {"-thread_queue_size 1024 -max_delay 500000 -reorder_queue_size 0 -hwaccel vaapi", kIn, ""},
      {"-framerate 30000/1001 -r 25 -video_size 1280x720 -input_format mjpeg -pixel_format yuyv422", kIn, ""},
      {"-c:v h264_cuvid -allowed_media_types video", kIn, ""},
      {"-rtsp_transport none -fflags NONE", kIn, ""},  // "none" removes a generated option
      {"  ", kIn, ""},
      // What the output encoding needs.
      {"-c:v libx264 -preset veryfast -tune zerolatency -crf 23 -b:v 2M -maxrate 2500k -bufsize 5M -g 50", kOut, ""},
      {"-vcodec h264_nvenc -profile:v high -level 4.1 -pix_fmt yuv420p -r 15 -keyint_min 15 -bf 0", kOut, ""},
      {"-vf scale=1280:-2,fps=10,format=yuv420p -an", kOut, ""},
      {"-filter:v crop=in_w/2:in_h:0:0,setpts=PTS-STARTPTS", kOut, ""},
      {"-c:a aac -b:a 128k -ar 44100 -ac 1 -threads 4 -segment_time 2", kOut, ""},
      {"-bsf:v h264_mp4toannexb -fps_mode passthrough -avoid_negative_ts make_zero -sn -dn", kOut, ""},
      {"-c:v none -bsf:v none -an none", kOut, ""},

      // Options that name files or move the output: never allowed.
      {"-g 30 -segment_list /tmp/list.csv", kOut, "option '-segment_list' is not allowed"},
      {"-f mpegts", kOut, "option '-f' is not allowed"},
      {"-y", kOut, "option '-y' is not allowed"},
      {"-i /home/u/clip.mp4", kIn, "option '-i' is not allowed"},
      {"-filter_complex [0:v]null", kOut, "option '-filter_complex' is not allowed"},
      {"-map 1:v", kOut, "option '-map' is not allowed"},
      {"-attach /home/u/notes.txt", kOut, "option '-attach' is not allowed"},
      {"-dump_attachment:t /tmp/x", kIn, "option '-dump_attachment:t' is not allowed"},
      {"-report", kOut, "option '-report' is not allowed"},
      {"-progress http://127.0.0.1:9/p", kOut, "option '-progress' is not allowed"},
      {"-metadata title=Dock", kOut, "option '-metadata' is not allowed"},
      {"-vaapi_device /dev/dri/renderD128", kIn, "option '-vaapi_device' is not allowed"},
      {"-frobnicate 1", kOut, "option '-frobnicate' is not allowed"},
      // An option of the other part.
      {"-rtsp_transport tcp", kOut, "option '-rtsp_transport' is not allowed"},
      {"-vf scale=640:-2", kIn, "option '-vf' is not allowed"},
      // Values that would open files, start a server or end up as an output.
      {"-vf movie=/home/u/clip.mp4", kOut, "option '-vf' does not take the value 'movie=/home/u/clip.mp4'"},
      {"-vf scale=640:-2,subtitles=/etc/passwd", kOut,
       "option '-vf' does not take the value 'scale=640:-2,subtitles=/etc/passwd'"},
      {"-vf null;movie=x", kOut, "option '-vf' does not take the value 'null;movie=x'"},
      {"-vf \"drawtext=textfile=/etc/passwd\"", kOut,
       "option '-vf' does not take the value 'drawtext=textfile=/etc/passwd'"},
      {"-vf scale='1280:720'[out]", kOut, "option '-vf' does not take the value 'scale=1280:720[out]'"},
      {"-rtsp_flags listen", kIn, "option '-rtsp_flags' does not take the value 'listen'"},
      {"-c:v libx264rgb", kOut, "option '-c:v' does not take the value 'libx264rgb'"},
      {"-bsf:v noise", kOut, "option '-bsf:v' does not take the value 'noise'"},
      {"-preset /tmp/p", kOut, "option '-preset' does not take the value '/tmp/p'"},
      {"-crf 23k", kOut, "option '-crf' does not take the value '23k'"},
      {"-an /tmp/out.mp4", kOut, "option '-an' takes no value"},
      {"-crf", kOut, "option '-crf' needs a value"},
      {"-g -an", kOut, "option '-g' needs a value"},
      {"-crf ''", kOut, "option '-crf' needs a value"},
      {"out.ts -an", kOut, "'out.ts' is not an option"},
  };
  for (const Case& c : cases) {
    const auto refusal = capture::CustomArgsRefusal(c.text, c.part);
    // value_or turns an allowed result into the empty string, so one column holds both outcomes.
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.text;
  }
}

// A camera stored by an older version may hold refused options: the command
// line is built without them.
TEST(CustomArgRules, RefusedStoredOptionsAreLeftOutOfTheCommandLine) {
  CaptureArgsInput in;
  in.camera.id = "cam_1";
  in.camera.type = "rtsp";
  in.camera.mainstream = "rtsp://10.0.0.5:554/main";
  in.recording = true;
  in.segmentPattern = "/home/u/.config/Kivandor/history/cam_1/%Y/%m/%d/%H/rec_%M-%S.ts";
  in.rtspTimeout = {"-timeout", "15000000"};
  in.camera.customInputArgs = "-rtsp_transport udp -i /home/u/clip.mp4";
  // Refused options are dropped one by one. -rtsp_transport udp still overrides the generated
  // pair, and -g 30 is kept before the pattern. -an followed by a path is dropped whole, even
  // though -an alone is an allowed flag. -i with a file path is dropped from the input text.
  in.camera.customOutputArgs = "-segment_list /tmp/list.csv -g 30 -y -an /tmp/out.mp4 -metadata title=Dock";

  // Standard error is captured only between these two calls, so the build has to run in between
  // for its warnings to be checked.
  testing::internal::CaptureStderr();
  const Args built = capture::BuildCaptureArgs(capture::CaptureForm::RTSPLight, in).value();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(built, (Args{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "udp", "-timeout", "15000000", "-i",
                         "rtsp://10.0.0.5:554/main", "-c:v", "copy", "-an", "-f", "segment", "-segment_time", "60",
                         "-segment_atclocktime", "1", "-strftime", "1", "-segment_format_options",
                         "flush_packets=1", "-g", "30", in.segmentPattern}));
  // Each one left out is told, with its camera.
  for (const std::string reason : {"option '-i' is not allowed", "option '-segment_list' is not allowed",
                                   "option '-y' is not allowed", "option '-an' takes no value",
                                   "option '-metadata' is not allowed"}) {
    // Each refusal message must appear somewhere in the captured text.
    EXPECT_NE(logged.find(reason), std::string::npos) << reason << "\n" << logged;
  }
  // The warning level, the component tag, the message text and the camera field are each checked
  // as written.
  EXPECT_NE(logged.find("WRN [recording] Custom FFmpeg argument left out"), std::string::npos) << logged;
  EXPECT_NE(logged.find("cameraID=cam_1"), std::string::npos) << logged;
}

}  // namespace
