#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace capture {

// The FFmpeg command lines of the continuous recorder: four forms, built as
// pure functions of the values below, then the camera's custom arguments
// merged in.

// Audio source types of a capture.
inline constexpr std::string_view kAudioMicrophone = "microphone";  // a capture-device microphone
inline constexpr std::string_view kAudioMicRTSP = "micrortsp";      // the RTSP camera's own sound

enum class CaptureForm {
  WebcamHeavy,  // encode, segments when recording, live stream, code-reading pictures
  WebcamLight,  // code-reading pictures only
  RTSPHeavy,    // segments when recording (stream copy), decoded code-reading pictures
  RTSPLight,    // segments only (stream copy)
};

// Everything a builder reads; the recorder fills it from its state.
struct CaptureArgsInput {
  models::Camera camera;
  int width = 0;   // capture picture size
  int height = 0;
  bool recording = false;      // the camera has "record": segment output
  std::string segmentPattern;  // SegmentPattern (history.h)
  int liveStreamPort = 0;      // webcams: WebcamStreamPort
  std::string encoder = "libx264";
  std::string hwAccel;                   // empty: software decoding
  std::vector<std::string> rtspTimeout;  // app::GetRTSPTimeoutArgs
  std::string audioSourceID;
  std::string audioSourceType;  // kAudioMicrophone, kAudioMicRTSP or empty
  std::string defaultMicrophone;  // used when a microphone source names no device
};

// ---- Values the command lines are made of. ----

// F: the selected capability's fps when it is 1 or more, else 10.
int CaptureFPS(const models::Camera& camera);
// G: targetFps when 1 or more, else F.
int OutputFPS(const models::Camera& camera);

// The size of the raw pictures for code reading: qrWidth when above 0 and not
// above the capture width, else the capture width; the height in proportion,
// cut to an even number (yuv420p frames of odd height have no whole chroma
// rows). The frame reader sizes its reads with the same function.
struct FrameSize {
  int width = 0;
  int height = 0;
};
FrameSize QRFrameSize(int cameraQrWidth, int captureWidth, int captureHeight);
// Bytes of one yuv420p picture of that size.
size_t QRFrameBytes(FrameSize size);
// Q: "fps=3,scale=<w>:<h>,format=yuv420p".
std::string QRFilter(FrameSize size);

// B: w × h × G × 0.07 / 1000, fraction cut off (kbit/s).
int64_t BitrateKbps(int width, int height, int fps);

// The UDP port to which a webcam capture sends its live stream, and from
// which the streaming server reads it: 18000 plus the number of the camera
// identifier "cam_N". It stays clear of the streaming server's own ports
// (8554, 8555) and does not change when other cameras are added or removed.
int WebcamStreamPort(const std::string& cameraID);
inline constexpr int kWebcamStreamPortBase = 18000;

// I: the capture-device input text ("video=<device>[:audio=<microphone>]").
std::string WebcamInputText(const CaptureArgsInput& in);
// The webcam input carries the microphone.
bool WebcamHasAudio(const CaptureArgsInput& in);

// Logs the webcam's capture settings the way the recorder reports them
// before it builds a webcam command line.
void LogWebcamCaptureSettings(const models::Camera& camera);

// ---- The four forms, before the custom arguments. ----

std::vector<std::string> WebcamHeavyArgs(const CaptureArgsInput& in);
std::vector<std::string> WebcamLightArgs(const CaptureArgsInput& in);
std::vector<std::string> RTSPHeavyArgs(const CaptureArgsInput& in);
std::vector<std::string> RTSPLightArgs(const CaptureArgsInput& in);
std::vector<std::string> CaptureFormArgs(CaptureForm form, const CaptureArgsInput& in);

// ---- Custom arguments. ----

// Splits a custom text into words: backslash escapes, single and double
// quotes group, blanks and tabs separate, empty words dropped.
std::vector<std::string> parseCustomArgsString(std::string_view text);

struct ArgItem {
  std::string Key;  // the option; empty for a positional word
  std::string Value;
  bool IsFlag = false;
};
std::vector<ArgItem> parseArgs(const std::vector<std::string>& words);

// Merges a custom text into a generated part: overrides by option name
// (first occurrence only; "none" deletes), bitstream filters placed after a
// "-c:v copy", the rest appended. The second form takes the custom items
// already read (positional items are dropped).
std::vector<std::string> mergeFFmpegArgs(const std::vector<std::string>& generated, std::string_view custom);
std::vector<std::string> mergeFFmpegArgs(const std::vector<std::string>& generated,
                                         const std::vector<ArgItem>& custom);

// Merges the custom input arguments before the first "-i" and the custom
// output arguments after it, keeping the output target last.
std::vector<std::string> MergeCustomArgs(const std::vector<std::string>& args, std::string_view customInput,
                                         std::string_view customOutput);
std::vector<std::string> MergeCustomArgs(const std::vector<std::string>& args, const std::vector<ArgItem>& customInput,
                                         const std::vector<ArgItem>& customOutput);

// The whole argument list of a capture process: the form, the capture inputs
// in this platform's terms (sysRoot: where the device tree is mounted,
// "/sys"), then the camera's custom arguments, of which only the options
// custom_arg_rules.h allows are passed (a camera stored by an older version
// may hold others; they are left out with a warning).
base::Result<std::vector<std::string>> BuildCaptureArgs(CaptureForm form, const CaptureArgsInput& in,
                                                        const std::string& sysRoot = "/sys");

}  // namespace capture
