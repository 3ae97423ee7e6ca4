/*
 * Builds FFmpeg argument lists for four capture forms: webcam or RTSP, each heavy or light.
 * CaptureFormArgs picks the builder. BuildCaptureArgs passes its result through the platform input
 * rewrite, then MergeCustomArgs, which splits the list at the first "-i" and merges the camera's
 * allowed custom input options into the words before it and its custom output options into the
 * words after. Both heavy forms end with a raw yuv420p QR stream on standard output ("-"). The
 * light webcam form gives only that stream, and the light RTSP form gives only minute segments.
 */
#include "capture/command_lines.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/log.h"
#include "base/strings.h"
#include "capture/custom_arg_rules.h"
#include "platform/capture_devices.h"

namespace capture {

namespace {

// Used when no capability is selected or its fps is below 1.
constexpr int kDefaultCaptureFPS = 10;
// Tee output options for one-minute segments aligned to the clock; segmentTeeList puts the file
// pattern right after the closing bracket.
constexpr const char* kSegmentTeeOutput =
    "[f=segment:segment_time=60:segment_atclocktime=1:strftime=1:flush_packets=1]";

using Args = std::vector<std::string>;

void append(Args& args, std::initializer_list<std::string> more) { args.insert(args.end(), more); }
void append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

bool hasSelectedCapability(const models::Camera& camera) { return camera.selectedCapability.has_value(); }

FrameSize qrSize(const CaptureArgsInput& in) { return QRFrameSize(in.camera.qrWidth, in.width, in.height); }

// The heavy form adds low-delay flags and wall-clock timestamps; a capability whose format
// contains "mjpeg" (any case) selects the mjpeg decoder, any other format is passed as
// -pixel_format, and without a capability neither is set.
Args webcamInputOptions(const CaptureArgsInput& in, bool heavy) {
  Args args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
  if (heavy) append(args, {"-flags", "low_delay", "-use_wallclock_as_timestamps", "1"});
  append(args, {"-f", "dshow", "-rtbufsize", "512M"});
  if (const auto& capability = in.camera.selectedCapability) {
    if (base::Contains(base::ToLower(capability->format), "mjpeg")) {
      append(args, {"-vcodec", "mjpeg"});
    } else {
      append(args, {"-pixel_format", capability->format});
    }
  }
  append(args, {"-framerate", std::to_string(CaptureFPS(in.camera)), "-i", WebcamInputText(in)});
  return args;
}

// Low-latency settings per hardware encoder; any other name, libx264 included, gets the x264
// presets.
Args encoderOptions(const std::string& encoder) {
  if (encoder == "h264_nvenc") return {"-pix_fmt", "yuv420p", "-preset", "p1", "-tune", "ll", "-rc-lookahead", "0"};
  if (encoder == "h264_qsv") {
    return {"-pix_fmt", "yuv420p", "-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1"};
  }
  if (encoder == "h264_amf") return {"-pix_fmt", "yuv420p", "-quality", "speed"};
  if (encoder == "h264_mf") return {"-pix_fmt", "yuv420p"};
  if (encoder == "h264_videotoolbox") {
    return {"-realtime", "1", "-prio_speed", "1", "-profile:v", "high", "-pix_fmt", "yuv420p"};
  }
  return {"-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "2"};
}

// libx264 and h264_mf use CRF 23 capped at the rate; the others target it: 500 kbps gives "-b:v
// 500k -maxrate 1000k -bufsize 1500k".
Args rateControl(const std::string& encoder, int64_t kbps) {
  auto k = [](int64_t n) { return std::to_string(n) + "k"; };
  if (encoder == "libx264" || encoder == "h264_mf") {
    return {"-crf", "23", "-maxrate", k(kbps), "-bufsize", k(2 * kbps)};
  }
  return {"-b:v", k(kbps), "-maxrate", k(2 * kbps), "-bufsize", k(3 * kbps)};
}

std::string segmentTeeList(const CaptureArgsInput& in) { return kSegmentTeeOutput + in.segmentPattern; }

// Each packet reaches the segment file as it comes, as in the tee outputs'
// "flush_packets=1": FFmpeg would otherwise hold up to 256 KiB, which a
// low-bit-rate camera fills only every ten seconds or more, while a cut reads
// the segment being written 11 s after an order's end and a station's
// bring-up waits for the first data on disk.
Args segmentMuxer(const CaptureArgsInput& in) {
  // A plain segment muxer, not a tee; only the light RTSP form uses it.
  return {"-f", "segment", "-segment_time", "60", "-segment_atclocktime", "1", "-strftime", "1",
          "-segment_format_options", "flush_packets=1", in.segmentPattern};
}

// A custom value of "none" (any case) removes the option instead of setting it.
bool isNone(std::string_view value) { return base::EqualFold(value, "none"); }

// Writes one option with its value (alone when it is a flag or the value is
// empty).
void writeOption(Args& out, const std::string& key, const ArgItem& valueFrom) {
  out.push_back(key);
  if (!valueFrom.IsFlag && !valueFrom.Value.empty()) out.push_back(valueFrom.Value);
}

}  // namespace

int CaptureFPS(const models::Camera& camera) {
  // The selected capability's fps counts only when it is at least 1.
  if (hasSelectedCapability(camera) && camera.selectedCapability->fps >= 1) return camera.selectedCapability->fps;
  return kDefaultCaptureFPS;
}

// A targetFps of 1 or more wins; it is not bounded by the capture fps.
int OutputFPS(const models::Camera& camera) { return camera.targetFps >= 1 ? camera.targetFps : CaptureFPS(camera); }

FrameSize QRFrameSize(int cameraQrWidth, int captureWidth, int captureHeight) {
  // The camera's QR width is used only when it is positive and not wider than the capture; the
  // height keeps the aspect ratio, rounded down to even: qrWidth 500 on 1000x999 gives 499.5, then
  // 499, then 498.
  const int width = cameraQrWidth > 0 && cameraQrWidth <= captureWidth ? cameraQrWidth : captureWidth;
  // With no positive capture width the height is 0, which avoids the division, and the width is
  // the capture width itself.
  if (captureWidth <= 0) return {width, 0};
  int height = static_cast<int>(static_cast<double>(captureHeight) * static_cast<double>(width) /
                                static_cast<double>(captureWidth));
  height -= height % 2;
  // A small positive capture height never scales to 0 or 1 rows.
  if (height < 2 && captureHeight > 0) height = 2;
  return {width, height};
}

size_t QRFrameBytes(FrameSize size) {
  const auto w = static_cast<size_t>(size.width);
  const auto h = static_cast<size_t>(size.height);
  // A yuv420p frame is the full luma plane plus two chroma planes at half size, rounded up:
  // 640x360 gives 230400 + 2*320*180 = 345600 bytes.
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

std::string QRFilter(FrameSize size) {
  // QR frames are sampled at 3 per second.
  return fmt::format("fps=3,scale={}:{},format=yuv420p", size.width, size.height);
}

int64_t BitrateKbps(int width, int height, int fps) {
  const int64_t pixelsPerSecond = static_cast<int64_t>(width) * height * fps;
  // 0.07 bits per pixel, truncated: 1920x1080 at 10 fps is 20736000 px/s, so 1451 kbps.
  return static_cast<int64_t>(static_cast<double>(pixelsPerSecond) * 0.07 / 1000);
}

int WebcamStreamPort(const std::string& cameraID) {
  // The port is the base plus the id's number modulo the ports left below 65536, so "cam_12" gives
  // base + 12; other ids, or a number that does not parse, is negative or overflows, give the
  // base. from_chars reads only the leading digits, so "cam_12x" also gives 12.
  constexpr int kPortsAvailable = 65536 - kWebcamStreamPortBase;
  int64_t number = 0;
  if (cameraID.starts_with("cam_")) {
    const char* begin = cameraID.data() + 4;
    const char* end = cameraID.data() + cameraID.size();
    if (std::from_chars(begin, end, number).ec != std::errc() || number < 0) number = 0;
  }
  return kWebcamStreamPortBase + static_cast<int>(number % kPortsAvailable);
}

std::string WebcamInputText(const CaptureArgsInput& in) {
  const std::string& device = in.camera.mainstream;
  // A device already starting "video=" or holding a ':' is used as is; a microphone comes from
  // audioSourceID, else the default one, with any "audio=" prefix stripped so that it is not
  // doubled.
  std::string video = device.starts_with("video=") || base::Contains(device, ":") ? device : "video=" + device;
  if (in.audioSourceType != kAudioMicrophone) return video;
  std::string microphone = in.audioSourceID.empty() ? in.defaultMicrophone : in.audioSourceID;
  if (microphone.starts_with("audio=")) microphone.erase(0, 6);
  return fmt::format("{}:audio={}", video, microphone);
}

bool WebcamHasAudio(const CaptureArgsInput& in) {
  return in.audioSourceType == kAudioMicrophone && base::Contains(WebcamInputText(in), ":audio=");
}

void LogWebcamCaptureSettings(const models::Camera& camera) {
  const int fps = CaptureFPS(camera);
  if (const auto& capability = camera.selectedCapability) {
    app::Log()
        .Info()
        .Str("cameraID", camera.id)
        .Str("camType", "webcam")
        .Int("selectedFPS", capability->fps)
        .Str("selectedFormat", capability->format)
        .Int("selectedWidth", capability->width)
        .Int("selectedHeight", capability->height)
        .Msg("[recording] Using SelectedCapability for webcam input settings");
  } else {
    app::Log()
        .Warn()
        .Str("cameraID", camera.id)
        .Msg("[recording] No SelectedCapability found, using default settings (10 FPS)");
  }
  // The driver framerate written to the log is the capture fps.
  app::Log()
      .Info()
      .Str("cameraID", camera.id)
      .Int("captureFPS", fps)
      .Int("driverFPS", fps)
      .Msg("[recording] Webcam capture framerate options");
}

std::vector<std::string> WebcamHeavyArgs(const CaptureArgsInput& in) {
  const int captureFPS = CaptureFPS(in.camera);
  const int outputFPS = OutputFPS(in.camera);
  const std::string qrFilter = QRFilter(qrSize(in));
  const bool audio = WebcamHasAudio(in);

  Args args = webcamInputOptions(in, /*heavy=*/true);
  // The fps filter comes before the split only when the output rate is lower, so both branches get
  // fewer frames; the QR branch then gets its own 3 fps scale.
  std::string graph = outputFPS < captureFPS
                          ? fmt::format("[0:v]fps={},split=2[v_main][v_qr];[v_qr]{}[v_qr_final]", outputFPS, qrFilter)
                          : fmt::format("[0:v]split=2[v_main][v_qr];[v_qr]{}[v_qr_final]", qrFilter);
  append(args, {"-filter_complex", graph, "-map", "[v_main]"});
  if (audio) append(args, {"-map", "0:a?"});

  // The rate is computed from the capture size and the output fps.
  const int64_t kbps = BitrateKbps(in.width, in.height, outputFPS);
  append(args, {"-c:v", in.encoder});
  append(args, encoderOptions(in.encoder));
  // Without B-frames and with a keyframe every outputFPS frames, there is one group of pictures
  // per second of output.
  append(args, {"-flags", "+global_header", "-bf", "0", "-g", std::to_string(outputFPS)});
  append(args, rateControl(in.encoder, kbps));
  if (audio) append(args, {"-c:a", "aac", "-b:a", "128k"});

  Args outputs;
  // Segments are written only while recording; the video-only MPEG-TS over UDP to localhost is
  // always written, with 1316-byte packets (seven 188-byte TS packets). The tee outputs are joined
  // with '|'.
  if (in.recording) outputs.push_back(segmentTeeList(in));
  outputs.push_back(fmt::format("[f=mpegts:select=v]udp://127.0.0.1:{}?pkt_size=1316", in.liveStreamPort));
  append(args, {"-f", "tee", base::Join(outputs, "|")});
  // A second output after the tee: the QR branch as raw frames on standard output.
  append(args, {"-map", "[v_qr_final]", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  return args;
}

std::vector<std::string> WebcamLightArgs(const CaptureArgsInput& in) {
  Args args = webcamInputOptions(in, /*heavy=*/false);
  append(args, {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-vf", QRFilter(qrSize(in)), "-"});
  return args;
}

std::vector<std::string> RTSPHeavyArgs(const CaptureArgsInput& in) {
  Args args{"-hide_banner", "-loglevel", "error", "-probesize", "300k", "-analyzeduration", "1000k",
            "-rtsp_transport", "tcp"};
  // Hardware decoding only when set; the RTSP timeout options must sit before the "-i" that they
  // apply to.
  if (!in.hwAccel.empty()) append(args, {"-hwaccel", in.hwAccel});
  append(args, in.rtspTimeout);
  append(args, {"-i", in.camera.mainstream});
  // The microphone becomes input 1, which the "1:a" mappings below refer to.
  if (in.audioSourceType == kAudioMicrophone) append(args, {"-f", "dshow", "-i", in.audioSourceID});
  // The recording copies the camera's video without re-encoding, with audio encoded to AAC when a
  // sound source is set.
  if (in.recording) {
    if (in.audioSourceType == kAudioMicrophone) {
      append(args, {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac"});
    } else if (in.audioSourceType == kAudioMicRTSP) {
      append(args, {"-map", "0:v", "-map", "0:a?", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k"});
    } else {
      append(args, {"-map", "0:v", "-c:v", "copy"});
    }
    append(args, {"-f", "tee", segmentTeeList(in)});
  }
  // The QR stream is written whether or not the form records.
  append(args, {"-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-vf", QRFilter(qrSize(in)), "-"});
  return args;
}

std::vector<std::string> RTSPLightArgs(const CaptureArgsInput& in) {
  Args args{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp"};
  append(args, in.rtspTimeout);
  append(args, {"-i", in.camera.mainstream});
  if (in.audioSourceType == kAudioMicrophone) {
    append(args, {"-f", "dshow", "-i", in.audioSourceID, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac",
                  "-b:a", "128k"});
  } else if (in.audioSourceType == kAudioMicRTSP) {
    append(args, {"-map", "0:v", "-map", "0:a?", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k"});
  } else {
    // No sound source: the video is copied and audio is dropped.
    append(args, {"-c:v", "copy", "-an"});
  }
  append(args, segmentMuxer(in));
  return args;
}

std::vector<std::string> CaptureFormArgs(CaptureForm form, const CaptureArgsInput& in) {
  switch (form) {
    case CaptureForm::WebcamHeavy: return WebcamHeavyArgs(in);
    case CaptureForm::WebcamLight: return WebcamLightArgs(in);
    case CaptureForm::RTSPHeavy: return RTSPHeavyArgs(in);
    case CaptureForm::RTSPLight: return RTSPLightArgs(in);
  }
  // Reached only by a value outside the four forms; it gives an empty list.
  return {};
}

// Splits like a shell: spaces and tabs divide words outside quotes; quotes are dropped, and each
// kind is literal inside the other; a backslash keeps the next character, even inside quotes. -vf
// "a b" 'c' gives ["-vf", "a b", "c"]; an empty quoted word is lost, and an unclosed quote runs to
// the end.
std::vector<std::string> parseCustomArgsString(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inSingle = false;
  bool inDouble = false;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      word += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if ((c == ' ' || c == '\t') && !inSingle && !inDouble) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A dash word followed by an empty word or a non-dash word takes that word as its value; otherwise
// it is a flag. A non-dash word on its own is positional: ["-an", "-c:v", "copy", "out"] gives
// flag -an, -c:v copy and positional "out".
std::vector<ArgItem> parseArgs(const std::vector<std::string>& words) {
  std::vector<ArgItem> items;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("-")) {
      items.push_back(ArgItem{"", word, false});
      continue;
    }
    if (i + 1 < words.size() && (words[i + 1].empty() || !words[i + 1].starts_with("-"))) {
      items.push_back(ArgItem{word, words[i + 1], false});
      ++i;
    } else {
      items.push_back(ArgItem{word, "", true});
    }
  }
  return items;
}

std::vector<std::string> mergeFFmpegArgs(const std::vector<std::string>& generated, std::string_view custom) {
  return mergeFFmpegArgs(generated, parseArgs(parseCustomArgsString(custom)));
}

std::vector<std::string> mergeFFmpegArgs(const std::vector<std::string>& generated,
                                         const std::vector<ArgItem>& custom) {
  // Without custom options the generated list comes back unchanged.
  if (custom.empty()) return generated;
  std::vector<ArgItem> customOptions;
  for (const ArgItem& item : custom) {
    if (!item.Key.empty()) customOptions.push_back(item);  // custom positional words are dropped
  }
  // By option name; a later custom option of the same name overrides an
  // earlier one.
  std::map<std::string, const ArgItem*> overrides;
  for (const ArgItem& item : customOptions) overrides[item.Key] = &item;
  std::set<std::string> usedUp;

  // Writes, in custom order, the custom options not used up that match, and
  // uses their names up.
  auto writeCustom = [&](Args& out, auto&& matches) {
    std::set<std::string> written;
    for (const ArgItem& item : customOptions) {
      if (usedUp.contains(item.Key) || !matches(item.Key)) continue;
      written.insert(item.Key);
      if (!isNone(item.Value)) writeOption(out, item.Key, item);
    }
    // Names are used up only after the loop, so repeated custom options of one name are all
    // written here, while a replacement takes only the last of them.
    usedUp.insert(written.begin(), written.end());
  };

  Args out;
  // Generated words are parsed the same way; positional words are kept where they stand.
  for (const ArgItem& item : parseArgs(generated)) {
    if (item.Key.empty()) {
      out.push_back(item.Value);
      continue;
    }
    const auto found = overrides.find(item.Key);
    bool written = true;
    // Only the first generated occurrence of a custom name is replaced, or removed for "none", and
    // later ones keep their values: generated "-map 0:v … -map 0:a?" with custom "-map 1:v"
    // becomes "-map 1:v … -map 0:a?".
    if (found != overrides.end() && !usedUp.contains(item.Key)) {
      usedUp.insert(item.Key);  // only the first occurrence of a repeated option changes
      if (isNone(found->second->Value)) {
        written = false;
      } else {
        writeOption(out, item.Key, *found->second);
      }
    } else {
      writeOption(out, item.Key, item);
    }
    // Bitstream filters act on the copied video stream, so they go right
    // after it rather than at the end of the outputs.
    if (written && item.Key == "-c:v" && item.Value == "copy") {
      writeCustom(out, [](const std::string& key) { return key.starts_with("-bsf"); });
    }
  }
  // The remaining custom options go at the end in custom order; any that replaced a generated
  // option or were placed after "-c:v copy" are not repeated.
  writeCustom(out, [](const std::string&) { return true; });
  return out;
}

std::vector<std::string> MergeCustomArgs(const std::vector<std::string>& args, std::string_view customInput,
                                         std::string_view customOutput) {
  return MergeCustomArgs(args, parseArgs(parseCustomArgsString(customInput)),
                         parseArgs(parseCustomArgsString(customOutput)));
}

std::vector<std::string> MergeCustomArgs(const std::vector<std::string>& args, const std::vector<ArgItem>& customInput,
                                         const std::vector<ArgItem>& customOutput) {
  // Only the first "-i" splits the list; a later input such as the microphone falls in the output
  // part.
  size_t inputAt = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i") {
      inputAt = i;
      break;
    }
  }
  // With no "-i", or "-i" as the last word, the list is returned without any custom options.
  if (inputAt + 1 >= args.size()) return args;

  const Args inputPart(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(inputAt));
  const std::string& input = args[inputAt + 1];
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(inputAt) + 2, args.end());
  std::optional<std::string> target;
  // A trailing "-" or positional word is the final output target; it is set aside so that custom
  // output options land before it.
  if (!rest.empty() && (rest.back() == "-" || !rest.back().starts_with("-"))) {
    target = rest.back();
    rest.pop_back();
  }

  Args merged = mergeFFmpegArgs(inputPart, customInput);
  append(merged, {"-i", input});
  append(merged, mergeFFmpegArgs(rest, customOutput));
  if (target) merged.push_back(*target);
  return merged;
}

base::Result<std::vector<std::string>> BuildCaptureArgs(CaptureForm form, const CaptureArgsInput& in,
                                                        const std::string& sysRoot) {
  // The platform rewrite runs first and its error is passed on; only the custom options that
  // AllowedCustomOptions accepts for each part are merged.
  auto args = platform::RewriteCaptureInputs(CaptureFormArgs(form, in), sysRoot);
  if (!args) return std::unexpected(args.error());
  return MergeCustomArgs(*args, AllowedCustomOptions(in.camera.customInputArgs, CustomArgsPart::Input, in.camera.id),
                         AllowedCustomOptions(in.camera.customOutputArgs, CustomArgsPart::Output, in.camera.id));
}

}  // namespace capture
