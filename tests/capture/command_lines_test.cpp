/*
 * Checks the FFmpeg argument lists built for each capture form against complete expected lists,
 * then the helpers behind them: bitrate, QR frame size, frame rates, webcam stream ports,
 * custom-argument splitting and merging, and the platform step that turns device-style inputs into
 * device paths and a sound-server input. Expected lists are assembled with concat from shared
 * fragments, so a change to one generated fragment is a change to one constant here. The webcam
 * and rtsp helpers give a baseline input that each case edits. The platform tests write a small
 * device tree into a temporary folder and pass its path as the root that the lookups read.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "capture/command_lines.h"
#include "platform/capture_devices.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using capture::CaptureArgsInput;
using capture::CaptureForm;
using Args = std::vector<std::string>;
using testsupport::TempDir;
using testsupport::WriteFile;

// Segment file name pattern with strftime fields. It appears inside the tee target and also as the
// last word of the plain segment muxer, so tests compare it word for word.
const std::string kPattern = "/home/u/.config/Kivandor/history/cam_1/%Y/%m/%d/%H/rec_%M-%S.ts";
// Tee branch used while recording: the segment options in brackets, then the pattern. Heavy webcam
// forms join it to the live UDP branch with '|'. When not recording, the branch is absent and only
// the UDP branch remains.
const std::string kSegmentTee =
    "[f=segment:segment_time=60:segment_atclocktime=1:strftime=1:flush_packets=1]" + kPattern;
// Time-out pair placed right before -i in RTSP forms. One case swaps in -stimeout to show that the
// pair is copied into the list exactly as given.
const Args kTimeout = {"-timeout", "15000000"};

CaptureArgsInput webcam(int width, int height) {
  CaptureArgsInput in;
  in.camera.id = "cam_1";
  in.camera.type = "webcam";
  in.camera.mainstream = "HD Cam";
  in.width = width;
  in.height = height;
  in.segmentPattern = kPattern;
  in.liveStreamPort = capture::WebcamStreamPort(in.camera.id);
  return in;
}

// RTSP baseline at 1920x1080 with the time-out pair. No live port is set, because no RTSP form
// writes a UDP branch.
CaptureArgsInput rtsp() {
  CaptureArgsInput in;
  in.camera.id = "cam_1";
  in.camera.type = "rtsp";
  in.camera.mainstream = "rtsp://10.0.0.5:554/main";
  in.width = 1920;
  in.height = 1080;
  in.segmentPattern = kPattern;
  in.rtspTimeout = kTimeout;
  return in;
}

// Builds a capability with a 1280x720 default size. An fps of 0 is used below to show that the 10
// fps default then applies.
models::CameraCapability capability(std::string format, int fps, int width = 1280, int height = 720) {
  models::CameraCapability c;
  c.format = std::move(format);
  c.fps = fps;
  c.width = width;
  c.height = height;
  return c;
}

// Flattens argument fragments in order into one expected list.
Args concat(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Joins with ' | ' so that failure messages show word boundaries, including empty words.
std::string show(const Args& args) { return base::Join(args, " | "); }

// Input head of the heavy webcam form. It differs from the light head by the low-delay flags and
// the wallclock-timestamp option.
const Args kWebcamHeavyInput = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                "-use_wallclock_as_timestamps", "1", "-f", "dshow", "-rtbufsize", "512M"};
const Args kWebcamLightInput = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-f", "dshow",
                                "-rtbufsize", "512M"};
// Encoder options expected when no encoder is set, as in the first case.
const Args kX264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency",
                    "-threads", "2"};
// QR branch at the end of heavy webcam forms: raw yuv420p frames from the filter graph's
// v_qr_final label, written to standard output.
const Args kQRTail = {"-map", "[v_qr_final]", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"};
// Plain segment muxer written by the light RTSP form when recording, with the pattern as the final
// target word.
const Args kSegmentMuxer = {"-f", "segment", "-segment_time", "60", "-segment_atclocktime", "1", "-strftime", "1",
                            "-segment_format_options", "flush_packets=1", kPattern};

// One table row: the form to build, its input, and the exact list that CaptureFormArgs must
// return.
struct FormCase {
  std::string name;
  CaptureForm form;
  CaptureArgsInput in;
  Args want;
};

std::vector<FormCase> formCases() {
  std::vector<FormCase> cases;

  {  // MJPEG in capitals at 30 fps recorded at 15: the fps filter comes before the split.
    auto in = webcam(1280, 720);
    in.camera.selectedCapability = capability("MJPEG", 30);
    in.camera.targetFps = 15;
    in.camera.qrWidth = 640;
    in.recording = true;
    // The QR scale is 640:360 because qrWidth 640 at 1280x720 gives 640·720/1280 = 360. With
    // libx264 the rate shape is -crf 23 with maxrate 967k, which is 1280·720·15·0.07/1000 with the
    // fraction dropped, and bufsize 1934k, twice that. The gop -g 15 follows the output rate of
    // 15, not the capture rate of 30.
    cases.push_back({"webcam heavy mjpeg, record", CaptureForm::WebcamHeavy, in,
                     concat({kWebcamHeavyInput,
                             {"-vcodec", "mjpeg", "-framerate", "30", "-i", "video=HD Cam", "-filter_complex",
                              "[0:v]fps=15,split=2[v_main][v_qr];[v_qr]fps=3,scale=640:360,format=yuv420p[v_qr_final]",
                              "-map", "[v_main]"},
                             kX264,
                             {"-flags", "+global_header", "-bf", "0", "-g", "15", "-crf", "23", "-maxrate", "967k",
                              "-bufsize", "1934k", "-f", "tee",
                              kSegmentTee + "|[f=mpegts:select=v]udp://127.0.0.1:18001?pkt_size=1316"},
                             kQRTail})});
  }
  {  // No capability: 10 fps, no pixel format; view only, so no segment output.
    auto in = webcam(1280, 720);
    in.encoder = "h264_nvenc";
    // A hardware encoder gets a fixed bitrate instead of CRF: -b:v 645k (1280·720·10·0.07/1000),
    // maxrate 1290k (2×) and bufsize 1935k (3×). With qrWidth unset, the QR branch keeps the
    // capture size 1280:720.
    cases.push_back({"webcam heavy default, nvenc, view", CaptureForm::WebcamHeavy, in,
                     concat({kWebcamHeavyInput,
                             {"-framerate", "10", "-i", "video=HD Cam", "-filter_complex",
                              "[0:v]split=2[v_main][v_qr];[v_qr]fps=3,scale=1280:720,format=yuv420p[v_qr_final]",
                              "-map", "[v_main]", "-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-preset", "p1",
                              "-tune", "ll", "-rc-lookahead", "0", "-flags", "+global_header", "-bf", "0", "-g", "10",
                              "-b:v", "645k", "-maxrate", "1290k", "-bufsize", "1935k", "-f", "tee",
                              "[f=mpegts:select=v]udp://127.0.0.1:18001?pkt_size=1316"},
                             kQRTail})});
  }
  {  // A microphone given as "audio=<name>" joins the device input; sound is mapped and encoded.
    auto in = webcam(640, 480);
    in.camera.mainstream = "video=HD Cam";
    in.camera.selectedCapability = capability("yuyv422", 0, 640, 480);
    in.encoder = "h264_qsv";
    in.audioSourceType = "microphone";
    in.audioSourceID = "audio=USB Mic";
    in.recording = true;
    // The microphone name is appended to the video device in a single -i, so the sound is '0:a?';
    // the '?' lets the map match nothing without an error. The qsv rate is 640·480·10·0.07/1000 =
    // 215k, with maxrate 430k and bufsize 645k. The capability's fps of 0 keeps -pixel_format but
    // falls back to 10 fps.
    cases.push_back({"webcam heavy microphone, qsv", CaptureForm::WebcamHeavy, in,
                     concat({kWebcamHeavyInput,
                             {"-pixel_format", "yuyv422", "-framerate", "10", "-i", "video=HD Cam:audio=USB Mic",
                              "-filter_complex",
                              "[0:v]split=2[v_main][v_qr];[v_qr]fps=3,scale=640:480,format=yuv420p[v_qr_final]",
                              "-map", "[v_main]", "-map", "0:a?", "-c:v", "h264_qsv", "-pix_fmt", "yuv420p",
                              "-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-flags",
                              "+global_header", "-bf", "0", "-g", "10", "-b:v", "215k", "-maxrate", "430k",
                              "-bufsize", "645k", "-c:a", "aac", "-b:a", "128k", "-f", "tee",
                              kSegmentTee + "|[f=mpegts:select=v]udp://127.0.0.1:18001?pkt_size=1316"},
                             kQRTail})});
  }
  {  // A microphone source naming no device takes the default microphone.
    auto in = webcam(640, 480);
    in.encoder = "h264_mf";
    in.audioSourceType = "microphone";
    in.defaultMicrophone = "Built-in Mic";
    // h264_mf gets no preset options and uses the CRF shape: -crf 23, maxrate 215k, bufsize 430k.
    // The default microphone name fills the audio part of the shared input.
    cases.push_back({"webcam heavy default microphone, mf", CaptureForm::WebcamHeavy, in,
                     concat({kWebcamHeavyInput,
                             {"-framerate", "10", "-i", "video=HD Cam:audio=Built-in Mic", "-filter_complex",
                              "[0:v]split=2[v_main][v_qr];[v_qr]fps=3,scale=640:480,format=yuv420p[v_qr_final]",
                              "-map", "[v_main]", "-map", "0:a?", "-c:v", "h264_mf", "-pix_fmt", "yuv420p", "-flags",
                              "+global_header", "-bf", "0", "-g", "10", "-crf", "23", "-maxrate", "215k", "-bufsize",
                              "430k", "-c:a", "aac", "-b:a", "128k", "-f", "tee",
                              "[f=mpegts:select=v]udp://127.0.0.1:18001?pkt_size=1316"},
                             kQRTail})});
  }
  {  // The other encoders' option lists.
    auto in = webcam(640, 480);
    in.encoder = "h264_amf";
    const Args amf = {"-c:v", "h264_amf", "-pix_fmt", "yuv420p", "-quality", "speed"};
    auto vt = in;
    vt.encoder = "h264_videotoolbox";
    const Args videotoolbox = {"-c:v", "h264_videotoolbox", "-realtime", "1", "-prio_speed", "1", "-profile:v",
                               "high", "-pix_fmt", "yuv420p"};
    const Args head = concat({kWebcamHeavyInput,
                              {"-framerate", "10", "-i", "video=HD Cam", "-filter_complex",
                               "[0:v]split=2[v_main][v_qr];[v_qr]fps=3,scale=640:480,format=yuv420p[v_qr_final]",
                               "-map", "[v_main]"}});
    const Args tail = {"-flags", "+global_header", "-bf", "0", "-g", "10", "-b:v", "215k", "-maxrate", "430k",
                       "-bufsize", "645k", "-f", "tee", "[f=mpegts:select=v]udp://127.0.0.1:18001?pkt_size=1316"};
    // amf and videotoolbox share the same head and tail. They differ only in their encoder option
    // lists, both using the fixed-bitrate shape at 215k.
    cases.push_back({"webcam heavy amf", CaptureForm::WebcamHeavy, in, concat({head, amf, tail, kQRTail})});
    cases.push_back({"webcam heavy videotoolbox", CaptureForm::WebcamHeavy, vt,
                     concat({head, videotoolbox, tail, kQRTail})});
  }
  {  // Light webcam: a too-wide qrWidth gives the capture width.
    auto in = webcam(1920, 1080);
    in.camera.mainstream = "Cam:With:Colons";
    in.camera.selectedCapability = capability("nv12", 25, 1920, 1080);
    in.camera.qrWidth = 4000;
    // The light webcam form writes raw QR frames only, with no encoder and no tee. qrWidth 4000
    // exceeds 1920, so the frame stays 1920x1080. A device name without the video= prefix goes to
    // -i unchanged, colons included.
    cases.push_back({"webcam light", CaptureForm::WebcamLight, in,
                     concat({kWebcamLightInput,
                             {"-pixel_format", "nv12", "-framerate", "25", "-i", "Cam:With:Colons", "-f", "rawvideo",
                              "-pix_fmt", "yuv420p", "-vf", "fps=3,scale=1920:1080,format=yuv420p", "-"}})});
  }

  // Heavy RTSP head with short probing. Any -hwaccel pair and then the time-out pair follow it,
  // before -i.
  const Args rtspHead = {"-hide_banner", "-loglevel", "error", "-probesize", "300k", "-analyzeduration", "1000k",
                         "-rtsp_transport", "tcp"};
  // Heavy RTSP QR branch: it decodes the first input's video and scales it to 640:360.
  const Args qrOut = {"-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-vf",
                      "fps=3,scale=640:360,format=yuv420p", "-"};
  {
    auto in = rtsp();
    in.camera.qrWidth = 640;
    in.recording = true;
    in.hwAccel = "cuda";
    // Recording copies the video without re-encoding into a tee holding only the segment branch.
    // hwAccel puts -hwaccel cuda ahead of the time-out pair.
    cases.push_back({"rtsp heavy record, hwaccel", CaptureForm::RTSPHeavy, in,
                     concat({rtspHead, {"-hwaccel", "cuda"}, kTimeout, {"-i", in.camera.mainstream},
                             {"-map", "0:v", "-c:v", "copy", "-f", "tee", kSegmentTee}, qrOut})});
  }
  {
    auto in = rtsp();
    in.camera.qrWidth = 640;
    in.audioSourceType = "microphone";
    in.audioSourceID = "audio=USB Mic";
    in.rtspTimeout = {"-stimeout", "15000000"};
    // Without recording only the QR branch is written, yet the microphone is still opened as a
    // second dshow input.
    cases.push_back({"rtsp heavy qr only, microphone opened anyway, legacy time-out", CaptureForm::RTSPHeavy, in,
                     concat({rtspHead, {"-stimeout", "15000000", "-i", in.camera.mainstream},
                             {"-f", "dshow", "-i", "audio=USB Mic"}, qrOut})});
    // The same input is reused with recording on. The microphone becomes input 1, hence '-map
    // 1:a', and its sound is encoded to AAC while the video is copied. No -b:a option is written
    // here, unlike the camera-sound case.
    in.recording = true;
    in.rtspTimeout = kTimeout;
    cases.push_back({"rtsp heavy record, microphone", CaptureForm::RTSPHeavy, in,
                     concat({rtspHead, kTimeout, {"-i", in.camera.mainstream, "-f", "dshow", "-i", "audio=USB Mic"},
                             {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-f", "tee", kSegmentTee},
                             qrOut})});
  }
  {
    auto in = rtsp();
    in.camera.qrWidth = 640;
    in.recording = true;
    in.audioSourceType = "micrortsp";
    in.audioSourceID = "cam_1";
    // micrortsp takes sound from the RTSP stream itself: '0:a?' with AAC at 128k, and no second
    // input.
    cases.push_back({"rtsp heavy record, camera sound", CaptureForm::RTSPHeavy, in,
                     concat({rtspHead, kTimeout, {"-i", in.camera.mainstream},
                             {"-map", "0:v", "-map", "0:a?", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k", "-f",
                              "tee", kSegmentTee},
                             qrOut})});
  }

  // Light RTSP head. It has no probing options, and it includes -i because every light case uses
  // the same URL.
  const Args lightHead = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                          "-i", "rtsp://10.0.0.5:554/main"};
  {
    auto in = rtsp();
    in.recording = true;
    // Without audio, the light form drops sound with -an and writes no -map at all.
    cases.push_back(
        {"rtsp light", CaptureForm::RTSPLight, in, concat({lightHead, {"-c:v", "copy", "-an"}, kSegmentMuxer})});
    in.audioSourceType = "micrortsp";
    // Camera sound replaces -an with explicit maps and AAC. The input is reused, so recording
    // stays on.
    cases.push_back({"rtsp light, camera sound", CaptureForm::RTSPLight, in,
                     concat({lightHead,
                             {"-map", "0:v", "-map", "0:a?", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k"},
                             kSegmentMuxer})});
    in.audioSourceType = "microphone";
    in.audioSourceID = "audio=USB Mic";
    // In the light form the microphone input sits after the camera input and before the maps,
    // which makes it input 1.
    cases.push_back({"rtsp light, microphone", CaptureForm::RTSPLight, in,
                     concat({lightHead,
                             {"-f", "dshow", "-i", "audio=USB Mic", "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                              "-c:a", "aac", "-b:a", "128k"},
                             kSegmentMuxer})});
  }
  return cases;
}

// Each case is compared as a whole list. The second check shows that empty or whitespace-only
// custom text leaves every form unchanged.
TEST(CaptureArgs, EveryFormAsBuilt) {
  for (const auto& c : formCases()) {
    const Args got = capture::CaptureFormArgs(c.form, c.in);
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << show(got) << "\nwant: " << show(c.want);
    // Without custom arguments the merge changes nothing.
    EXPECT_EQ(capture::MergeCustomArgs(got, "", "  \t "), got) << c.name;
  }
}

TEST(CaptureArgs, ComputedValues) {
  // The expectations match width·height·fps·0.07/1000 with the fraction dropped: 1280·720·10 gives
  // 645.12 → 645, and 1920·1080·30 gives 4354.56 → 4354. A zero width gives 0.
  EXPECT_EQ(capture::BitrateKbps(1280, 720, 10), 645);
  EXPECT_EQ(capture::BitrateKbps(1920, 1080, 30), 4354);
  EXPECT_EQ(capture::BitrateKbps(0, 1080, 30), 0);

  struct SizeCase {
    int qrWidth, width, height;
    int wantWidth, wantHeight;
  };
  // A qrWidth of 0 or less, or one above the capture width, keeps the capture size. Otherwise
  // height = qrWidth·height/width, rounded down to even. For example 641·720/1280 = 360.56 → 360,
  // and 1·720/1280 = 0.56 → 0, which comes out as 2, so the height is never 0.
  const SizeCase sizes[] = {
      {640, 1920, 1080, 640, 360},   {0, 1920, 1080, 1920, 1080}, {4000, 1920, 1080, 1920, 1080},
      {-3, 1280, 720, 1280, 720},    {500, 1280, 720, 500, 280},  // 281.25 cut, then even
      {641, 1280, 720, 641, 360},    {1, 1280, 720, 1, 2},
  };
  for (const auto& s : sizes) {
    const auto size = capture::QRFrameSize(s.qrWidth, s.width, s.height);
    EXPECT_EQ(size.width, s.wantWidth) << s.qrWidth << " " << s.width;
    EXPECT_EQ(size.height, s.wantHeight) << s.qrWidth << " " << s.width;
    // Every height is even, since yuv420p halves the height for its chroma planes.
    EXPECT_EQ(size.height % 2, 0);
  }
  // Frame bytes are a full luma plane plus two chroma planes at half width and half height,
  // rounded up. For the odd width 641, each chroma row is 321 bytes.
  EXPECT_EQ(capture::QRFrameBytes({640, 360}), 640u * 360u * 3u / 2u);
  EXPECT_EQ(capture::QRFrameBytes({641, 360}), 641u * 360u + 2u * 321u * 180u);
  EXPECT_EQ(capture::QRFilter({640, 360}), "fps=3,scale=640:360,format=yuv420p");

  models::Camera cam;
  // A camera with no capability and no target captures and outputs at 10 fps. A capability rate
  // sets the capture rate, and targetFps sets the output rate.
  EXPECT_EQ(capture::CaptureFPS(cam), 10);
  EXPECT_EQ(capture::OutputFPS(cam), 10);
  cam.selectedCapability = capability("mjpeg", 30);
  cam.targetFps = 15;
  EXPECT_EQ(capture::CaptureFPS(cam), 30);
  EXPECT_EQ(capture::OutputFPS(cam), 15);
}

TEST(CaptureArgs, WebcamStreamPortsAreStableAndClearOfTheStreamingServer) {
  // The expected ports are 18000 plus the number after 'cam_'. An id without such a number,
  // including the bare 'cam_', gives 18000.
  const std::pair<std::string, int> cases[] = {
      {"cam_0", 18000}, {"cam_1", 18001}, {"cam_42", 18042}, {"cam_", 18000}, {"webcam", 18000}, {"cam_x7", 18000},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(capture::WebcamStreamPort(id), want) << id;
  // Every seventh suffix up to 49,994 must give a port above 8555 and below 65536. Since 18000 +
  // 49,994 would exceed 65535, large suffixes cannot map by plain addition.
  for (int n = 0; n < 50000; n += 7) {
    const int port = capture::WebcamStreamPort("cam_" + std::to_string(n));
    ASSERT_GT(port, 8555);
    ASSERT_LT(port, 65536);
  }
}

TEST(CustomArgs, SplitIntoWords) {
  // Splitting works like a shell. Whitespace separates words, single and double quotes group words
  // and are removed, a backslash escapes a space outside quotes and a double quote inside them,
  // and an empty quoted word '' is dropped.
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"-an", {"-an"}},
      {"-metadata title=\"My Cam 1\"", {"-metadata", "title=My Cam 1"}},
      {"-vf 'scale=640:-2, fps=5'", {"-vf", "scale=640:-2, fps=5"}},
      {"a\\ b c", {"a b", "c"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"-x ''  -y\t\t1", {"-x", "-y", "1"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(capture::parseCustomArgsString(text), want) << text;

  // Each word starting with '-' takes the next word as its value unless that word also starts with
  // '-', in which case it is a flag. '-' itself counts as an option, so 'out.ts' becomes its
  // value, and a trailing empty word still counts as a value. Eight words therefore make five
  // items.
  const auto items = capture::parseArgs({"-y", "-an", "-map", "0:v", "-", "out.ts", "-x", ""});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].IsFlag);
  EXPECT_EQ(items[0].Key, "-y");
  EXPECT_EQ(items[1].Key, "-an");  // followed by an option: a flag
  EXPECT_EQ(items[2].Key, "-map");
  EXPECT_EQ(items[2].Value, "0:v");
  EXPECT_EQ(items[3].Key, "-");  // "-" begins with "-"
  EXPECT_EQ(items[3].Value, "out.ts");
  EXPECT_EQ(items[4].Key, "-x");
  EXPECT_FALSE(items[4].IsFlag);  // an empty next word is a value
}

TEST(CustomArgs, MergedIntoEveryForm) {
  const auto light = [] {
    auto in = rtsp();
    in.recording = true;
    return capture::RTSPLightArgs(in);
  }();
  const auto heavy = [] {
    auto in = rtsp();
    in.recording = true;
    in.camera.qrWidth = 640;
    return capture::RTSPHeavyArgs(in);
  }();
  // The light head without -i, used where the input URL is written separately.
  const Args lightHead = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "15000000"};
  const Args heavyHead = {"-hide_banner", "-loglevel", "error", "-probesize", "300k", "-analyzeduration",
                          "1000k", "-rtsp_transport", "tcp", "-timeout", "15000000"};
  const Args input = {"-i", "rtsp://10.0.0.5:554/main"};
  const Args segment = {"-f", "segment", "-segment_time", "60", "-segment_atclocktime", "1", "-strftime", "1",
                        "-segment_format_options", "flush_packets=1"};

  struct MergeCase {
    std::string name;
    Args args;
    std::string customInput, customOutput;
    Args want;
  };
  // Custom input text edits the part before -i, and custom output text edits the part after it up
  // to the final word. The first occurrence of an existing option gets its value replaced in
  // place. 'none', in any case, removes the option and its value. A new option goes just before -i
  // or before the final target. -bsf:v goes right after a remaining -c:v, otherwise before the
  // target. Words that are not options are dropped, and an existing flag given a value keeps its
  // place.
  const MergeCase cases[] = {
      {"bitstream filter right after -c:v copy", light, "", "-bsf:v h264_mp4toannexb",
       concat({lightHead, input, {"-c:v", "copy", "-bsf:v", "h264_mp4toannexb", "-an"}, segment, {kPattern}})},
      {"input option overridden", light, "-rtsp_transport udp", "",
       concat({{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "udp", "-timeout", "15000000"}, input,
               {"-c:v", "copy", "-an"}, segment, {kPattern}})},
      {"none removes the pair (any case)", light, "-rtsp_transport NONE", "",
       concat({{"-hide_banner", "-loglevel", "error", "-timeout", "15000000"}, input, {"-c:v", "copy", "-an"}, segment,
               {kPattern}})},
      {"a missing flag is appended before the target", heavy, "", "-shortest",
       concat({heavyHead, input,
               {"-map", "0:v", "-c:v", "copy", "-f", "tee", kSegmentTee, "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
                "yuv420p", "-vf", "fps=3,scale=640:360,format=yuv420p", "-shortest", "-"}})},
      {"only the first of a repeated option changes", heavy, "", "-map 0:v:0 -f mpegts",
       concat({heavyHead, input,
               {"-map", "0:v:0", "-c:v", "copy", "-f", "mpegts", kSegmentTee, "-map", "0:v", "-f", "rawvideo",
                "-pix_fmt", "yuv420p", "-vf", "fps=3,scale=640:360,format=yuv420p", "-"}})},
      {"quoted value stays one word", light, "-metadata title=\"Packing desk 2\"", "",
       concat({lightHead, {"-metadata", "title=Packing desk 2"}, input, {"-c:v", "copy", "-an"}, segment,
               {kPattern}})},
      {"the later of two custom options wins", light, "-rtsp_transport udp -rtsp_transport http", "",
       concat({{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "http", "-timeout", "15000000"}, input,
               {"-c:v", "copy", "-an"}, segment, {kPattern}})},
      {"bitstream filter follows an overridden copy", light, "", "-c:v libx265 -bsf:v hevc_mp4toannexb",
       concat({lightHead, input, {"-c:v", "libx265", "-bsf:v", "hevc_mp4toannexb", "-an"}, segment, {kPattern}})},
      {"a removed -c:v leaves the filter to the end", light, "", "-c:v none -bsf:v h264_mp4toannexb",
       concat({lightHead, input, {"-an"}, segment, {"-bsf:v", "h264_mp4toannexb", kPattern}})},
      {"a filter set to none is not written", light, "", "-bsf:v none -an none",
       concat({lightHead, input, {"-c:v", "copy"}, segment, {kPattern}})},
      {"flag override and custom positional words dropped", light, "", "extra.ts -an -y",
       concat({lightHead, input, {"-c:v", "copy", "-an"}, segment, {"-y", kPattern}})},
      {"an option given a value over a flag", light, "", "-an 1",
       concat({lightHead, input, {"-c:v", "copy", "-an", "1"}, segment, {kPattern}})},
      {"an empty value writes the option alone", light, "-timeout ''", "",
       concat({{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout"}, input,
               {"-c:v", "copy", "-an"}, segment, {kPattern}})},
  };
  for (const auto& c : cases) {
    const Args got = capture::MergeCustomArgs(c.args, c.customInput, c.customOutput);
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << show(got) << "\nwant: " << show(c.want);
  }

  // No "-i", or "-i" last: the list stays as built.
  EXPECT_EQ(capture::MergeCustomArgs({"-f", "lavfi"}, "-re", "-an"), (Args{"-f", "lavfi"}));
  EXPECT_EQ(capture::MergeCustomArgs({"-y", "-i"}, "-re", "-an"), (Args{"-y", "-i"}));
}

// A device tree with two nodes of one webcam (capture and metadata) and one
// other camera.
void writeVideoDevices(const fs::path& sys) {
  // video1 is written first and has index 1. Since the expected result for HD Cam is /dev/video0,
  // the lookup must pick the node whose index reads 0.
  WriteFile(sys / "class/video4linux/video1/name", "HD Cam\n");
  WriteFile(sys / "class/video4linux/video1/index", "1\n");
  WriteFile(sys / "class/video4linux/video0/name", "HD Cam\n");
  WriteFile(sys / "class/video4linux/video0/index", "0\n");
  WriteFile(sys / "class/video4linux/video2/name", "Other Cam\n");
  WriteFile(sys / "class/video4linux/video2/index", "0\n");
}

TEST(CaptureInputs, VideoDeviceByName) {
  TempDir sys;
  writeVideoDevices(sys.path());
  // The result is /dev/ plus the node's directory name. A value already given as a /dev path comes
  // back unchanged. An unknown name, or a root with no tree under it, gives an error instead.
  EXPECT_EQ(platform::FindVideoDevice("HD Cam", sys.path().string()).value(), "/dev/video0");
  EXPECT_EQ(platform::FindVideoDevice("Other Cam", sys.path().string()).value(), "/dev/video2");
  EXPECT_EQ(platform::FindVideoDevice("/dev/video7", sys.path().string()).value(), "/dev/video7");
  const auto missing = platform::FindVideoDevice("Gone Cam", sys.path().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "video device \"Gone Cam\" not found");
  EXPECT_FALSE(platform::FindVideoDevice("HD Cam", (sys / "nowhere").string()).has_value());
}

TEST(CaptureInputs, RewrittenForThisPlatform) {
  TempDir sys;
  writeVideoDevices(sys.path());
  const std::string root = sys.path().string();

  // The microphone leaves the shared input for a sound-server input, and the
  // audio map follows it to input 1.
  auto mic = webcam(640, 480);
  mic.camera.selectedCapability = capability("MJPEG", 30, 640, 480);
  mic.audioSourceType = "microphone";
  mic.audioSourceID = "audio=alsa_input.usb-mic";
  const Args built = capture::WebcamHeavyArgs(mic);
  // Index 10 holds the -f value of the heavy head. Index 13 holds -vcodec, which v4l2 spells
  // -input_format, and mjpeg stays at 14.
  ASSERT_EQ(built[10], "dshow");
  const Args linux = platform::RewriteCaptureInputs(built, root).value();
  Args want = built;
  want[10] = "v4l2";
  want[13] = "-input_format";  // was -vcodec mjpeg
  const auto input = std::find(want.begin(), want.end(), "video=HD Cam:audio=alsa_input.usb-mic");
  ASSERT_NE(input, want.end());
  *input = "/dev/video0";
  // The pulse input is inserted right after the video -i, which makes it input 1, so the audio map
  // moves from 0:a? to 1:a?.
  want.insert(input + 1, {"-f", "pulse", "-i", "alsa_input.usb-mic"});
  *std::find(want.begin(), want.end(), "0:a?") = "1:a?";
  EXPECT_EQ(linux, want) << show(linux);

  // A microphone that names no device records the default source.
  auto fallback = webcam(640, 480);
  fallback.camera.mainstream = "Other Cam";
  fallback.audioSourceType = "microphone";
  // With no audioSourceID, the pulse input reads 'default'. The -f value becomes v4l2, while
  // -rtbufsize 512M is kept.
  const Args light = platform::RewriteCaptureInputs(capture::WebcamLightArgs(fallback), root).value();
  EXPECT_EQ(light, (Args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-f", "v4l2", "-rtbufsize",
                         "512M", "-framerate", "10", "-i", "/dev/video2", "-f", "pulse", "-i", "default", "-f",
                         "rawvideo", "-pix_fmt", "yuv420p", "-vf", "fps=3,scale=640:480,format=yuv420p", "-"}))
      << show(light);

  // An RTSP camera's microphone input.
  auto cam = rtsp();
  cam.recording = true;
  cam.audioSourceType = "microphone";
  cam.audioSourceID = "audio=alsa_input.usb-mic";
  Args rtspWant = capture::RTSPLightArgs(cam);
  *std::find(rtspWant.begin(), rtspWant.end(), "dshow") = "pulse";
  *std::find(rtspWant.begin(), rtspWant.end(), "audio=alsa_input.usb-mic") = "alsa_input.usb-mic";
  // For RTSP, only the microphone input changes: dshow becomes pulse and the audio= prefix is
  // stripped from the name.
  EXPECT_EQ(platform::RewriteCaptureInputs(capture::RTSPLightArgs(cam), root).value(), rtspWant);

  // Nothing to rewrite.
  cam.audioSourceType.clear();
  EXPECT_EQ(platform::RewriteCaptureInputs(capture::RTSPLightArgs(cam), root).value(), capture::RTSPLightArgs(cam));

  auto gone = webcam(640, 480);
  gone.camera.mainstream = "video=Gone Cam";
  // A video device missing from the tree makes the whole rewrite fail.
  EXPECT_FALSE(platform::RewriteCaptureInputs(capture::WebcamLightArgs(gone), root).has_value());
}

TEST(CaptureInputs, CustomArgumentsSeeThePlatformCommand) {
  TempDir sys;
  writeVideoDevices(sys.path());
  auto in = webcam(640, 480);
  in.camera.selectedCapability = capability("mjpeg", 30, 640, 480);
  in.camera.customInputArgs = "-input_format yuyv422 -rtbufsize none";
  in.camera.customOutputArgs = "-threads 4";
  // The custom text applies to the rewritten command. -input_format replaces in place the pair the
  // rewrite made from the mjpeg capability, which is why it comes before -framerate. -rtbufsize
  // none removes that pair, and -threads 4 goes just before the '-' target.
  const Args got = capture::BuildCaptureArgs(CaptureForm::WebcamLight, in, sys.path().string()).value();
  EXPECT_EQ(got, (Args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-f", "v4l2", "-input_format",
                       "yuyv422", "-framerate", "30", "-i", "/dev/video0", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                       "-vf", "fps=3,scale=640:480,format=yuv420p", "-threads", "4", "-"}))
      << show(got);

  in.camera.mainstream = "Gone Cam";
  // Building fails as a whole when the video device cannot be resolved.
  EXPECT_FALSE(capture::BuildCaptureArgs(CaptureForm::WebcamLight, in, sys.path().string()).has_value());
}

}  // namespace
