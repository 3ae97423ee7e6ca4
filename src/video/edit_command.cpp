/*
 * Builds the FFmpeg arguments of a video edit. editArgs puts these in order: the inputs, the graph
 * from filterGraph, the length from outputDuration and the options from encoderOptions.
 * filterGraph picks a layout, or a pass-through for one input, and appends the drawtext chain from
 * overlayTexts. Texts from outside go through EscapeDrawtext before they enter the graph.
 */
#include "video/edit_command.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace video {

namespace {

constexpr int64_t kMillisecondsAbove = 10'000'000'000;
constexpr int kFallbackPipWidth = 320;
constexpr double kMinBitRate = 1'000'000;
constexpr double kMaxBitRate = 5'000'000;

enum class Layout { Pip, HStack, VStack };

Layout layoutOf(std::string_view layout) {
  const std::string lower = base::ToLower(layout);
  if (lower == "hstack") return Layout::HStack;
  if (lower == "vstack") return Layout::VStack;
  return Layout::Pip;
}

// The common tail of every drawtext: white text on a half-dark box.
std::string drawtext(const std::string& text, const std::string& size, const std::string& position) {
  return fmt::format(
      ",drawtext=font='Arial':text='{}':fontcolor=white:fontsize={}:{}:bordercolor=black:borderw=2:box=1:"
      "boxcolor=black@0.4:boxborderw=5",
      text, size, position);
}

std::string overlayTexts(const EditCommand& command) {
  int64_t recordAt = command.first.recordAt;
  // Example: 1,700,000,000,123 milliseconds becomes 1,700,000,000 seconds; a value already in
  // seconds is left alone.
  if (recordAt > kMillisecondsAbove) recordAt /= 1000;
  std::string graph;
  // FFmpeg draws each frame's wall-clock time: the record time plus the
  // frame's position.
  graph += drawtext(fmt::format("%{{pts\\:localtime\\:{}}}", recordAt), "w/45", "x=15:y=15");
  graph += drawtext(EscapeDrawtext(command.first.code), "w/45", "x=w-tw-15:y=15");
  graph += drawtext(EscapeDrawtext(command.proofLink), "w/55", "x=w-tw-15:y=h-th-15");
  for (size_t i = 0; i < command.texts.size(); ++i) {
    // An empty line draws nothing but keeps its place.
    if (command.texts[i].empty()) continue;
    graph += drawtext(EscapeDrawtext(command.texts[i]), "w/45", fmt::format("x=15:y=15+(({}+1)*w/36)", i));
  }
  return graph + ",format=nv12";
}

}  // namespace

std::string EscapeDrawtext(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // A single quote would end the quoted value, so it is dropped.
      case '\'':
        break;
      case ':':
        out += "\\:";
        break;
      // Inside the quotes the graph keeps both; the option parser makes one
      // of them, which drawtext reads as an escaped backslash.
      case '\\':
        out += "\\\\\\\\";
        break;
      // The option parser leaves "\%", which drawtext draws as '%' (a bare
      // one would start an expansion when "{" follows).
      case '%':
        out += "\\\\%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int pipWidth(int backgroundWidth, int widthPct) {
  // The product is taken in 64 bits, and only the upper bound of the percent is clamped. Example:
  // 1919 at 25 percent gives 479, made even as 480. A percent of 0 or below gives 0 or less and
  // falls back to 320.
  const int64_t width = static_cast<int64_t>(backgroundWidth) * std::min(widthPct, 100) / 100;
  if (width < 1) return kFallbackPipWidth;
  return static_cast<int>(width % 2 == 1 ? width + 1 : width);
}

std::pair<std::string, std::string> pipPosition(std::string_view corner) {
  const std::string lower = base::ToLower(corner);
  if (lower == "tr" || lower == "top-right") return {"W-w-10", "10"};
  if (lower == "bl" || lower == "bottom-left") return {"10", "H-h-10"};
  if (lower == "br" || lower == "bottom-right") return {"W-w-10", "H-h-10"};
  // Anything else, an empty text included, is the top left, 10 pixels in.
  return {"10", "10"};
}

std::string filterGraph(const EditCommand& command) {
  std::string graph;
  if (!command.second) {
    // The null filter passes the single input on so the texts can follow after a comma.
    graph = "[0:v]null";
  } else {
    switch (layoutOf(command.layout)) {
      case Layout::HStack:
        // Both inputs get a height of 1080 and 30 frames per second before they are joined. The
        // result is brought to 1920 wide, with a height kept in ratio and divisible by 16.
        graph =
            "[0:v]scale=-2:1080,fps=30[v0];[1:v]scale=-2:1080,fps=30[v1];[v0][v1]hstack=inputs=2,scale=w=1920:h=-16";
        break;
      case Layout::VStack:
        graph =
            "[0:v]scale=1088:-2,fps=30[v0];[1:v]scale=1088:-2,fps=30[v1];[v0][v1]vstack=inputs=2,scale=w=1088:h=-16";
        break;
      case Layout::Pip: {
        // The background is prolonged with its last frame and the inner
        // picture repeats its last one: the result runs as long as the
        // longer video.
        const auto [x, y] = pipPosition(command.overlayPosition);
        graph = fmt::format(
            "[0:v]tpad=stop_mode=clone:stop=-1[bg];[1:v]scale={}:-2[pip];[bg][pip]overlay=x={}:y={}:eof_action=repeat",
            pipWidth(command.first.width, command.widthPct), x, y);
        break;
      }
    }
  }
  return graph + overlayTexts(command);
}

double outputDuration(const EditCommand& command) {
  if (!command.second) return command.first.duration;
  // Example: inputs of 40 and 62 seconds give 62, which editArgs passes as -t 62.000.
  return std::max(command.first.duration, command.second->duration);
}

bool runsWithoutEnd(const EditCommand& command) {
  // Only the picture in picture pads its background without end. With a length of 0 or below,
  // editArgs passes no -t.
  return command.second && layoutOf(command.layout) == Layout::Pip && outputDuration(command) <= 0;
}

std::vector<std::string> encoderOptions(const std::string& encoder, int64_t firstFileSize, double firstDuration) {
  if (encoder == "h264_videotoolbox") {
    // An unknown duration or size gets a fixed 2M. A size of 0 still goes through and is clamped
    // up to the minimum.
    if (firstDuration <= 0 || firstFileSize < 0) return {"-b:v", "2M"};
    // Example: 30,000,000 bytes over 60 seconds is 4,000,000 bits per second and is kept;
    // 100,000,000 bytes over 60 seconds is clamped to 5,000,000.
    const double bitRate = std::clamp(static_cast<double>(firstFileSize) * 8 / firstDuration, kMinBitRate, kMaxBitRate);
    return {"-b:v", fmt::format("{:.0f}", bitRate)};
  }
  if (encoder == "h264_qsv") return {"-global_quality", "28", "-preset", "veryfast"};
  if (encoder == "libx264") return {"-preset", "veryfast", "-crf", "28"};
  return {};
}

std::vector<std::string> editArgs(const EditCommand& command) {
  std::vector<std::string> args = {"-hide_banner", "-y", "-i", command.first.path};
  if (command.second) args.insert(args.end(), {"-i", command.second->path});
  args.insert(args.end(), {"-filter_complex", filterGraph(command)});
  if (const double length = outputDuration(command); length > 0) {
    args.insert(args.end(), {"-t", fmt::format("{:.3f}", length)});
  }
  args.insert(args.end(), {"-c:v", command.encoder});
  // Only the first input's size and duration set the bit rate.
  for (std::string& option : encoderOptions(command.encoder, command.first.fileSize, command.first.duration)) {
    args.push_back(std::move(option));
  }
  // -progress pipe:1 writes the out_time_ms lines that runFFmpegCmd reads from standard output.
  args.insert(args.end(),
              {"-c:a", "aac", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-progress", "pipe:1", "-f", "mp4",
               command.output});
  return args;
}

}  // namespace video
