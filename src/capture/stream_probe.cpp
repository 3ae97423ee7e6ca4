/*
 * Runs ffprobe against a camera's main stream to learn its codec and picture size, its key-frame
 * spacing, and whether it carries audio. ProbeMainStreamFormat and CheckRTSPAudio run ffprobe to
 * completion under a deadline and then parse its output. CalculateGOP instead streams the output
 * through readLines and kills the process as soon as two key-frame times are seen. Every probe is
 * tied to the service's stopping token, so a shutdown ends it.
 */
#include "capture/stream_probe.h"

#include <poll.h>

#include <charconv>
#include <functional>
#include <optional>
#include <stop_token>

#include "app/app.h"
#include "app/stopping.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "platform/capture_devices.h"
#include "platform/process.h"

namespace capture {

namespace {

constexpr std::chrono::seconds kRTSPProbeDeadline{10};
constexpr std::chrono::seconds kWebcamProbeDeadline{5};
constexpr std::chrono::seconds kGOPProbeDeadline{15};
constexpr std::chrono::seconds kAudioProbeDeadline{10};
// A cap on one unfinished output line, so a process that never writes a newline cannot grow the
// buffer without bound.
constexpr size_t kLongestProbeLine = 64 * 1024;

// std::from_chars leaves value untouched on failure, so non-numeric text gives 0; "1920abc" gives
// 1920.
int toInt(std::string_view text) {
  int value = 0;
  text = base::TrimSpace(text);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<std::string> probeArgs(const std::vector<std::string>& input) {
  std::vector<std::string> args{app::GetFFprobePath(), "-v", "error"};
  args.insert(args.end(), input.begin(), input.end());
  // csv=p=0 prints only the values, one line per stream, such as "h264,1920,1080".
  for (const char* a : {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"}) {
    args.push_back(a);
  }
  return args;
}

// Reads the process's output line by line as it comes, until onLine returns
// false, the output ends, a line grows past kLongestProbeLine or the deadline
// passes.
void readLines(platform::Process& process, std::chrono::steady_clock::time_point deadline,
               const std::function<bool(std::string_view)>& onLine) {
  std::string pending;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd fd = {process.stdoutFd(), POLLIN, 0};
    // A timeout or a failed poll loops back, and the deadline check above then ends the read.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = process.ReadStdout(buf, sizeof buf);
    // A read error or end of output leaves the loop rather than returning, so a last line without
    // a newline still reaches onLine.
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    // Every complete line in the buffer is handed over before more is read; the unfinished rest
    // stays in pending.
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!onLine(line)) return;
    }
    if (pending.size() > kLongestProbeLine) return;
  }
  if (!pending.empty()) onLine(pending);
}

// The second field of a "frame,<seconds>" line.
std::optional<double> frameTime(std::string_view line) {
  // Parsing is strict: "frame,1.25" gives 1.25, while "frame,N/A", "frame,1.25x" or a line without
  // a comma gives nothing.
  line = base::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  const auto fields = base::Split(line, ",");
  if (fields.size() < 2) return std::nullopt;
  const std::string_view text = base::TrimSpace(fields[1]);
  double value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

base::Result<double> CalculateGOP(const models::Camera& camera) {
  if (camera.type == models::kCameraTypeWebcam) return 0.0;
  platform::ProcessOptions options;
  // "-read_intervals %+5" limits the read to the first five seconds of stream, and "-skip_frame
  // nokey" makes ffprobe report key frames only, one CSV line each.
  options.argv = {app::GetFFprobePath(), "-rtsp_transport", "tcp", "-read_intervals", "%+5", "-i", camera.mainstream,
                  "-select_streams", "v", "-skip_frame", "nokey", "-show_frames",
                  "-show_entries", "frame=best_effort_timestamp_time", "-of", "csv"};
  options.stdoutMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) return std::unexpected(started.error());
  platform::Process& process = **started;
  // Probes a request waits for end when the service does.
  std::stop_callback killOnStop(app::StoppingToken(), [&process] { process.Kill(); });

  std::vector<double> keyFrames;
  readLines(process, std::chrono::steady_clock::now() + kGOPProbeDeadline, [&](std::string_view line) {
    if (auto time = frameTime(line)) keyFrames.push_back(*time);
    // Returning false once two times are in stops the read; any further key frames are not needed.
    return keyFrames.size() < 2;
  });
  // The process is killed even after a normal end of output, and then reaped with Wait.
  process.Kill();
  process.Wait();
  // Key frames at 0.5 s and 2.5 s give 2.0; one key frame or none gives 0, not an error.
  if (keyFrames.size() < 2) return 0.0;
  return keyFrames[1] - keyFrames[0];
}

bool CheckRTSPAudio(const std::string& url) {
  auto ran = platform::Run({app::GetFFprobePath(), "-v", "error", "-select_streams", "a", "-show_entries",
                            "stream=index", "-of", "csv=p=0", url},
                           kAudioProbeDeadline, {}, {}, app::StoppingToken());
  // A run error, a timeout, a non-zero exit or empty output all count as no audio.
  return ran && !ran->timedOut && ran->status.ok() && !base::TrimSpace(ran->out).empty();
}

base::Result<StreamFormat> ParseProbedFormat(std::string_view output) {
  // The first line with at least three fields and a positive width and height wins;
  // "hevc,2560,1440" becomes {"h265", 2560, 1440}. A line with zero sizes is skipped and the next
  // one is tried.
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
    // The DirectShow input is passed through the platform's rewrite, which may fail; webcams also
    // get the shorter deadline.
    auto rewritten = platform::RewriteCaptureInputs({"-f", "dshow", "-i", camera.mainstream});
    if (!rewritten) return std::unexpected(rewritten.error());
    input = *rewritten;
    deadline = kWebcamProbeDeadline;
  } else {
    input = {"-rtsp_transport", "tcp"};
    for (const auto& a : app::GetRTSPTimeoutArgs()) input.push_back(a);
    input.push_back(camera.mainstream);
  }
  auto ran = platform::Run(probeArgs(input), deadline, {}, {}, app::StoppingToken());
  if (!ran) return std::unexpected(ran.error());
  if (ran->timedOut) return base::Fail("stream probe timed out");
  if (!ran->status.ok()) {
    // Passwords in ffprobe's error text are masked before the message is returned.
    return base::Failf("stream probe failed: {}", base::MaskPasswords(base::TrimSpace(ran->err)));
  }
  return ParseProbedFormat(ran->out);
}

}  // namespace capture
