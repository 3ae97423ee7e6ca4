#include "capture/stream_probe.h"

#include <charconv>

#include "app/app.h"
#include "base/strings.h"
#include "capture/password_mask.h"
#include "platform/capture_devices.h"
#include "platform/process.h"

namespace capture {

namespace {

constexpr std::chrono::seconds kRTSPProbeDeadline{10};
constexpr std::chrono::seconds kWebcamProbeDeadline{5};

int toInt(std::string_view text) {
  int value = 0;
  text = base::TrimSpace(text);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<std::string> probeArgs(const std::vector<std::string>& input) {
  std::vector<std::string> args{app::GetFFprobePath(), "-v", "error"};
  args.insert(args.end(), input.begin(), input.end());
  for (const char* a : {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"}) {
    args.push_back(a);
  }
  return args;
}

}  // namespace

base::Result<StreamFormat> ParseProbedFormat(std::string_view output) {
  for (const auto& line : base::Split(base::TrimSpace(output), "\n")) {
    const auto parts = base::Split(base::TrimSpace(line), ",");
    if (parts.size() < 3) continue;
    StreamFormat format{std::string(base::TrimSpace(parts[0])), toInt(parts[1]), toInt(parts[2])};
    if (format.codec == "hevc") format.codec = "h265";
    if (format.width > 0 && format.height > 0) return format;
  }
  return base::Fail("no video stream found");
}

base::Result<StreamFormat> ProbeMainStreamFormat(const models::Camera& camera) {
  std::vector<std::string> input;
  std::chrono::milliseconds deadline = kRTSPProbeDeadline;
  if (camera.type == models::kCameraTypeWebcam) {
    auto rewritten = platform::RewriteCaptureInputs({"-f", "dshow", "-i", camera.mainstream});
    if (!rewritten) return std::unexpected(rewritten.error());
    input = *rewritten;
    deadline = kWebcamProbeDeadline;
  } else {
    input = {"-rtsp_transport", "tcp"};
    for (const auto& a : app::GetRTSPTimeoutArgs()) input.push_back(a);
    input.push_back(camera.mainstream);
  }
  auto ran = platform::Run(probeArgs(input), deadline);
  if (!ran) return std::unexpected(ran.error());
  if (ran->timedOut) return base::Fail("stream probe timed out");
  if (!ran->status.ok()) {
    return base::Failf("stream probe failed: {}", MaskPasswords(base::TrimSpace(ran->err)));
  }
  return ParseProbedFormat(ran->out);
}

}  // namespace capture
