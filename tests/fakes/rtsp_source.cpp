/*
 * Runs the Python RTSP source script as a child process and talks to it in lines over its piped
 * standard input and output. The constructor waits up to 15 seconds for a "READY <port>" line and
 * keeps either the port or an error text. Stall and Resume each write one command and compare the
 * next line with a fixed answer, and Kill, also run by the destructor, ends and reaps the child.
 */
#include "fakes/rtsp_source.h"

#include <poll.h>

#include <chrono>

#include "platform/process.h"

namespace fakes {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(15);

// A line from the source's standard output, waiting at most until the deadline.
std::string readLine(platform::Process& process, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd fd = {process.stdoutFd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each poll is bounded by the time left, clamped to 0 once the deadline has passed, so a
    // silent child cannot block the test.
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
    auto n = process.ReadStdout(&c, 1);
    // A failed read or end of output (the child exited) ends the line early; the partial line is
    // returned.
    if (!n || *n == 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace

RtspSource::RtspSource(const Options& options) {
  platform::ProcessOptions start;
  start.argv = {"/usr/bin/python3", std::string(KIVANDOR_FAKES_DIR) + "/rtsp_source.py",
                "--port", std::to_string(options.port),
                "--width", std::to_string(options.width),
                "--height", std::to_string(options.height),
                "--fps", std::to_string(options.fps),
                "--bitrate", std::to_string(options.bitrate),
                "--pattern", options.pattern,
                "--keyframe-seconds", std::to_string(options.keyframeSeconds),
                "--codec", options.codec,
                "--main-path", options.mainPath,
                "--watch-stdin"};
  if (!options.audio) start.argv.push_back("--no-audio");
  if (options.playDelaySeconds > 0) {
    start.argv.push_back("--play-delay");
    start.argv.push_back(std::to_string(options.playDelaySeconds));
  }
  if (!options.picture.empty()) {
    start.argv.push_back("--picture");
    start.argv.push_back(options.picture);
  }
  // Standard error is inherited so the script's messages show in the test output.
  start.stdinMode = platform::StreamMode::Pipe;
  start.stdoutMode = platform::StreamMode::Pipe;
  start.stderrMode = platform::StreamMode::Inherit;
  auto started = platform::Process::Start(start);
  if (!started) {
    error_ = started.error().message();
    return;
  }
  process_ = std::move(*started);
  const std::string line = readLine(*process_, std::chrono::steady_clock::now() + kStartDeadline);
  // On failure the error carries whatever partial line arrived, and the child is killed so none is
  // left running.
  if (!line.starts_with("READY ")) {
    error_ = "rtsp source did not start: " + line;
    Kill();
    return;
  }
  // "READY 8554" gives port 8554: the text after the six-character prefix.
  port_ = std::stoi(line.substr(6));
}

RtspSource::~RtspSource() { Kill(); }

std::string RtspSource::url(const std::string& path, const std::string& userinfo) const {
  return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + path;
}

bool RtspSource::command(const std::string& command, const std::string& answer) {
  // False when the start failed or the write did not go through; the answer is read with the same
  // 15-second deadline.
  if (!process_ || !process_->WriteStdin(command + "\n")) return false;
  return readLine(*process_, std::chrono::steady_clock::now() + kStartDeadline) == answer;
}

bool RtspSource::Stall() { return command("stall", "STALLED"); }
bool RtspSource::Resume() { return command("resume", "RESUMED"); }

void RtspSource::Kill() {
  if (!process_) return;
  process_->Kill();
  process_->Wait();
  process_.reset();
}

}  // namespace fakes
