/*
 * Builds the FFmpeg argument list for one transcode and drops hardware decoders that cannot be
 * used.
 */
#include "video/transcode_command.h"

#include "base/strings.h"

namespace video {

std::string usableDecoder(const std::string& hwAccel) {
  // For example, "dxva2" gives "", so transcodeArgs adds no -hwaccel; any other value is returned
  // as it is.
  if (hwAccel == "d3d11va" || hwAccel == "dxva2") return "";
  return hwAccel;
}

std::vector<std::string> transcodeArgs(const std::string& ffmpegPath, const std::string& encoder,
                                       const std::string& hwAccel, const std::string& input,
                                       const std::string& output) {
  // "-progress pipe:1" makes FFmpeg write key=value progress lines to standard output.
  std::vector<std::string> args = {"-loglevel", "error", "-progress", "pipe:1"};
  if (!hwAccel.empty()) args.insert(args.end(), {"-hwaccel", hwAccel});
  args.insert(args.end(), {"-i", input, "-c:v", encoder});
  if (encoder == "libx264") {
    args.insert(args.end(), {"-preset", "veryfast", "-crf", "23"});
  } else if (encoder == "h264_mf") {
    args.insert(args.end(), {"-b:v", "2500k"});
  }
  const bool softwareFormat = encoder == "libx264" || encoder == "h264_mf";
  args.insert(args.end(), {"-pix_fmt", softwareFormat ? "yuv420p" : "nv12"});
  if (base::Contains(ffmpegPath, "ffmpeg_legacy")) {
    args.insert(args.end(), {"-vf", "scale='min(1920,iw)':'min(1080,ih)'"});
  }
  // "+faststart" moves the MP4 index to the front of the file, so playback can begin before the
  // whole file has arrived.
  args.insert(args.end(), {"-c:a", "aac", "-movflags", "+faststart", "-y", "-f", "mp4", output});
  return args;
}

}  // namespace video
