// Leftover captures of an earlier run are ended through the pid file, and
// only they: other FFmpeg processes, other programs and recycled pids stay.
// They are interrupted first, so that FFmpeg closes the segment it writes,
// and killed only when they are still running after the grace; a capture
// whose pid never reached the file is found by the run's session.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "capture/orphan_processes.h"
#include "capture/recorder_settings.h"
#include "capture_fixture.h"
#include "platform/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capturetest::Capture;

std::unique_ptr<platform::Process> start(std::vector<std::string> argv,
                                         std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  auto started = platform::Process::Start(options);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  return started ? std::move(*started) : nullptr;
}

// FFmpeg writing a live picture into the file (nowhere when empty).
std::unique_ptr<platform::Process> startFFmpeg(const fs::path& output = {}) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                "lavfi", "-i", "testsrc=size=64x64:rate=5"};
  if (output.empty()) {
    argv.insert(argv.end(), {"-f", "null", "-"});
  } else {
    argv.insert(argv.end(), {"-flush_packets", "1", "-f", "mpegts", output.string()});
  }
  return start(argv);
}

bool hasData(const fs::path& file) {
  std::error_code ec;
  return fs::file_size(file, ec) > 0 && !ec;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The file's lines that list a process (its first line names the session).
std::vector<std::string> processLines(const std::string& path) {
  std::vector<std::string> out;
  for (auto& line : lines(path)) {
    if (!line.starts_with("session ")) out.push_back(std::move(line));
  }
  return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& content) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& line : content) out << line << '\n';
}

// The file as an earlier run would have left it with these processes: listed
// there, and not among this run's captures.
void leaveAsEarlierRun(const std::vector<platform::Process*>& processes) {
  for (auto* p : processes) capture::RememberCaptureProcess(p->pid());
  const std::vector<std::string> earlier = lines(capture::CapturePidFilePath());
  for (auto* p : processes) capture::ForgetCaptureProcess(p->pid());
  writeLines(capture::CapturePidFilePath(), earlier);
}

class OrphanedCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    capture::RecorderTimings timings;
    timings.orphanCleanupPause = 10ms;
    timings.orphanInterruptGrace = 1s;
    capture::SetRecorderTimings(timings);
    fs::create_directories(dir_.path() / "bin");
    fs::copy_file(KIVANDOR_FAKE_CAPTURE, standIn_);
  }

  // A capture stand-in under FFmpeg's name whose signals go to the named log.
  std::unique_ptr<platform::Process> startStandIn(const std::string& log, bool ignoreInterrupt,
                                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{standIn_.string(), signalLog(log).string()};
    if (ignoreInterrupt) argv.push_back("--ignore-interrupt");
    auto process = start(argv, std::move(env));
    EXPECT_TRUE(testsupport::Eventually([&] { return signalsOf(log).starts_with("ready\n"); }, 10s)) << log;
    return process;
  }
  fs::path signalLog(const std::string& name) const { return dir_.path() / (name + ".signals"); }
  std::string signalsOf(const std::string& name) const {
    std::error_code ec;
    return fs::exists(signalLog(name), ec) ? testsupport::ReadFile(signalLog(name)) : "";
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataDir_{"KIVANDOR_DATA_DIR", dir_.path().string()};
  fs::path standIn_ = dir_.path() / "bin" / "ffmpeg";
};

TEST_F(OrphanedCaptures, OnlyOurRecordedFFmpegProcessesAreEnded) {
  const fs::path written = dir_.path() / "capture.ts";
  auto ours = startFFmpeg(written);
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
  ASSERT_EQ(processLines(path).size(), 4u);
  gone->Kill();
  gone->Wait();
  for (auto& line : earlier) {
    if (!line.starts_with(std::to_string(recycled->pid()) + " ")) continue;
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    line = line.substr(0, first) + " 12345" + line.substr(second);
  }
  for (auto* p : {ours.get(), otherProgram.get(), recycled.get(), gone.get()}) capture::ForgetCaptureProcess(p->pid());
  writeLines(path, earlier);
  // It captures (and has taken over its signals).
  ASSERT_TRUE(testsupport::Eventually([&] { return hasData(written); }, 10s));

  capture::cleanupOrphanedProcesses();

  auto ended = ours->WaitFor(5s);
  ASSERT_TRUE(ended.has_value());
  // FFmpeg ended on the interrupt, closing its output; nothing killed it.
  EXPECT_EQ(ended->signal, 0) << ended->describe();
  EXPECT_FALSE(foreignFFmpeg->WaitFor(200ms).has_value());
  EXPECT_FALSE(otherProgram->WaitFor(10ms).has_value());
  EXPECT_FALSE(recycled->WaitFor(10ms).has_value());

  // The file now lists only what this run started (nothing).
  EXPECT_TRUE(processLines(path).empty());

  for (auto* p : {foreignFFmpeg.get(), otherProgram.get(), recycled.get()}) {
    p->Kill();
    p->Wait();
  }
}

TEST_F(OrphanedCaptures, LeftoversAreInterruptedAndKilledOnlyWhenTheyKeepRunning) {
  struct Case {
    std::string name;
    bool ignoresInterrupt;
    int endingSignal;  // 0: it ended by itself
  };
  const std::vector<Case> cases = {
      {"honours", false, 0},
      {"ignores", true, SIGKILL},
  };
  std::vector<std::unique_ptr<platform::Process>> processes;
  for (const auto& c : cases) processes.push_back(startStandIn(c.name, c.ignoresInterrupt));
  std::vector<platform::Process*> listed;
  for (auto& p : processes) listed.push_back(p.get());
  leaveAsEarlierRun(listed);

  capture::cleanupOrphanedProcesses();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto ended = processes[i]->WaitFor(5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, cases[i].endingSignal) << ended->describe();
    EXPECT_EQ(signalsOf(cases[i].name), "ready\nSIGINT\n");
  }
}

TEST_F(OrphanedCaptures, ACaptureOfTheEarlierSessionIsEndedEvenWhenItsPidNeverReachedTheFile) {
  const std::string variable = capture::CaptureSessionEnv().first;
  writeLines(capture::CapturePidFilePath(), {"session earlier-run"});
  auto unlisted = startStandIn("unlisted", false, {{variable, "earlier-run"}});
  auto otherSession = startStandIn("other", false, {{variable, "another-run"}});
  auto otherProgram = start({"/bin/sleep", "30"}, {{variable, "earlier-run"}});
  ASSERT_TRUE(unlisted && otherSession && otherProgram);

  capture::cleanupOrphanedProcesses();

  auto ended = unlisted->WaitFor(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(signalsOf("unlisted"), "ready\nSIGINT\n");
  EXPECT_FALSE(otherSession->WaitFor(200ms).has_value());
  EXPECT_EQ(signalsOf("other"), "ready\n");
  EXPECT_FALSE(otherProgram->WaitFor(10ms).has_value());
  // The file names this run's session from now on.
  const auto written = lines(capture::CapturePidFilePath());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), "session " + capture::CaptureSessionEnv().second);

  for (auto* p : {otherSession.get(), otherProgram.get()}) {
    p->Kill();
    p->Wait();
  }
}

// A write of the file that fails leaves the earlier file as it was and no
// temporary file beside it: on a full data disk, and when the file's name
// is taken by a folder so that the rename fails.
TEST_F(OrphanedCaptures, AFailedWriteLeavesNoTemporaryFileBehind) {
  testsupport::SmallDisk disk(dir_.path() / "small", 1024 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv dataDir("KIVANDOR_DATA_DIR", disk.path().string());
  const std::string path = capture::CapturePidFilePath();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string earlier;  // what the file's name holds before
  };
  const std::vector<Case> cases = {
      {"the disk is full", [&] { disk.Fill(); }, [&] { disk.Free(); }, "session earlier-run\n"},
      {"a folder holds the file's name",
       [&] {
         fs::remove(path);
         fs::create_directories(fs::path(path) / "taken");
       },
       [&] { fs::remove_all(path); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLines(path, {"session earlier-run"});
    c.spoil();

    capture::RememberCaptureProcess(::getpid());

    EXPECT_FALSE(fs::exists(path + ".tmp"));
    if (!c.earlier.empty()) {
      EXPECT_EQ(testsupport::ReadFile(path), c.earlier);
    }
    c.mend();
    capture::ForgetCaptureProcess(::getpid());
  }
}

TEST_F(OrphanedCaptures, NoFileNoWork) {
  capture::cleanupOrphanedProcesses();
  EXPECT_FALSE(std::filesystem::exists(capture::CapturePidFilePath()));
}

// A real capture carries the session that the file named before it started:
// killed between its start and the write of its pid, the next start still
// finds it.
TEST_F(Capture, ACaptureWhosePidWasNeverWrittenIsFoundByItsSession) {
  const models::Camera cam = addCamera("cam_1", source_->url());
  ASSERT_TRUE(start(cam, capturetest::modes({{"record", 5}})));
  const auto [variable, session] = capture::CaptureSessionEnv();
  // The environment is the program's own once it has been executed (a
  // restarted capture has another pid).
  int pid = -1;
  ASSERT_TRUE(capturetest::Eventually(
      [&] {
        pid = pidOf("cam_1");
        const std::string environment =
            platform::ReadSmallFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
        return pid > 0 && environment.find(variable + "=" + session + '\0') != std::string::npos;
      },
      10s));
  EXPECT_EQ(lines(capture::CapturePidFilePath()).front(), "session " + session);

  capture::ForgetCaptureProcess(pid);
  capture::cleanupOrphanedProcesses();
  EXPECT_TRUE(capturetest::Eventually([&] { return !capturetest::Running(pid); }, 5s));
}

}  // namespace
