#include "tools/video_info.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "platform/process.h"
#include "tools/tool_paths.h"

namespace tools {

namespace {

constexpr auto kProbeDeadline = std::chrono::seconds(20);

// Anything but a whole decimal number gives 0: "07" gives 7, while "05.32" and "" give 0.
int toInt(std::string_view text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

double durationOf(std::string_view report) {
  constexpr std::string_view kMarker = "Duration: ";
  const size_t at = report.find(kMarker);
  // At least 9 characters must follow the marker, and only the first 8 ("HH:MM:SS") are read.
  // "Duration: 00:01:05.32" gives 0×3600 + 1×60 + 5 = 65, with the fraction dropped.
  if (at == std::string_view::npos || report.size() - (at + kMarker.size()) < 9) return 0;
  const auto parts = base::Split(report.substr(at + kMarker.size(), 8), ":");
  if (parts.size() != 3) return 0;
  return toInt(parts[0]) * 3600.0 + toInt(parts[1]) * 60.0 + toInt(parts[2]);
}

std::string codecOf(std::string_view report) {
  // Both HEVC spellings are tested before h264, and the first match decides.
  if (base::Contains(report, "Video: hevc") || base::Contains(report, "Video: h265")) return "h265";
  if (base::Contains(report, "Video: h264")) return "h264";
  if (base::Contains(report, "Video: mjpeg")) return "mjpeg";
  return "";
}

// The first field of the stream line that reads as WIDTHxHEIGHT, both above 0.
void sizeOf(std::string_view report, VideoInfo& info) {
  const size_t at = report.find("Video: ");
  if (at == std::string_view::npos) return;
  std::string_view rest = report.substr(at);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    // The position at the end of the text also counts as a separator, so the last field is tested
    // as well. In "Video: h264 (High), yuv420p, 1920x1080 [SAR 1:1]", "(High)" fails the split and
    // "1920x1080" gives 1920 by 1080.
    const bool separator = i == rest.size() || rest[i] == ' ' || rest[i] == ',' || rest[i] == '[' || rest[i] == ']';
    if (!separator) continue;
    const std::string_view field = rest.substr(start, i - start);
    start = i + 1;
    const auto parts = base::Split(field, "x");
    if (parts.size() != 2) continue;
    const int width = toInt(parts[0]), height = toInt(parts[1]);
    // A tag such as "0x31637661" splits in two but gives width 0, so the search goes on.
    if (width > 0 && height > 0) {
      info.width = width;
      info.height = height;
      return;
    }
  }
}

bool isBannerLine(std::string_view line) {
  for (std::string_view prefix : {"ffmpeg version", "built with", "configuration:", "libav", "libsw", "libpost"}) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

VideoInfo parseVideoInfo(std::string_view report) {
  VideoInfo info;
  info.duration = durationOf(report);
  info.codec = codecOf(report);
  sizeOf(report, info);
  return info;
}

VideoInfo GetVideoInfo(const std::string& path) {
  platform::ProcessOptions options;
  options.stdoutMode = platform::StreamMode::Pipe;
  options.stderrMode = platform::StreamMode::Pipe;
  // FFmpeg exits with an error when given no output: the report is all we want.
  auto ran = platform::Run({getBinaryPath("ffmpeg"), "-i", path}, kProbeDeadline, options);
  if (!ran) return VideoInfo{};
  // Both streams are joined because FFmpeg writes its report to stderr. A probe that cannot start
  // gives the all-zero result.
  return parseVideoInfo(ran->out + ran->err);
}

base::Result<std::string> getFileMD5(const std::string& path) { return base::FileMD5Hex(path); }

std::string extractFFmpegError(std::string_view output) {
  std::vector<std::string> lines;
  for (const auto& raw : base::Split(output, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && !isBannerLine(line)) lines.emplace_back(line);
  }
  // The search runs from the last line backwards, so the latest line with a telling word wins.
  // With none, the last non-banner line is given, or "" when none is left.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    for (std::string_view word : {"Error ", "failed", "Unauthorized", "Connection"}) {
      if (base::Contains(*it, word)) return *it;
    }
  }
  return lines.empty() ? "" : lines.back();
}

}  // namespace tools
