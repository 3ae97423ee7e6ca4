// Leftover captures of an earlier run are ended through the pid file, and
// only they: other FFmpeg processes, other programs and recycled pids stay.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/orphan_processes.h"
#include "capture/recorder_settings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<platform::Process> start(std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  auto started = platform::Process::Start(options);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  return started ? std::move(*started) : nullptr;
}

std::unique_ptr<platform::Process> startFFmpeg() {
  return start({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=64x64:rate=5", "-f", "null", "-"});
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OrphanedCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    capture::RecorderTimings timings;
    timings.orphanCleanupPause = 10ms;
    capture::SetRecorderTimings(timings);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataDir_{"KIVANDOR_DATA_DIR", dir_.path().string()};
};

TEST_F(OrphanedCaptures, OnlyOurRecordedFFmpegProcessesAreEnded) {
  auto ours = startFFmpeg();
  auto foreignFFmpeg = startFFmpeg();
  auto otherProgram = start({"/bin/sleep", "30"});
  auto recycled = startFFmpeg();
  auto gone = startFFmpeg();
  ASSERT_TRUE(ours && foreignFFmpeg && otherProgram && recycled && gone);

  // What an earlier run left in the file: its four captures, of which the
  // third pid has since been taken by a process that started at another time
  // and the fourth has ended.
  for (auto* p : {ours.get(), otherProgram.get(), recycled.get(), gone.get()}) capture::RememberCaptureProcess(p->pid());
  const std::string path = capture::CapturePidFilePath();
  std::vector<std::string> earlier = lines(path);
  ASSERT_EQ(earlier.size(), 4u);
  gone->Kill();
  gone->Wait();
  for (auto& line : earlier) {
    if (!line.starts_with(std::to_string(recycled->pid()) + " ")) continue;
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    line = line.substr(0, first) + " 12345" + line.substr(second);
  }
  for (auto* p : {ours.get(), otherProgram.get(), recycled.get(), gone.get()}) capture::ForgetCaptureProcess(p->pid());
  {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : earlier) out << line << '\n';
  }

  capture::cleanupOrphanedProcesses();

  auto ended = ours->WaitFor(2s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(foreignFFmpeg->WaitFor(200ms).has_value());
  EXPECT_FALSE(otherProgram->WaitFor(10ms).has_value());
  EXPECT_FALSE(recycled->WaitFor(10ms).has_value());

  // The file now lists only what this run started (nothing).
  EXPECT_TRUE(lines(path).empty());

  for (auto* p : {foreignFFmpeg.get(), otherProgram.get(), recycled.get()}) {
    p->Kill();
    p->Wait();
  }
}

TEST_F(OrphanedCaptures, NoFileNoWork) {
  capture::cleanupOrphanedProcesses();
  EXPECT_FALSE(std::filesystem::exists(capture::CapturePidFilePath()));
}

}  // namespace
