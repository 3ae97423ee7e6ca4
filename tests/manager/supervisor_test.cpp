// The streaming-server supervisor against the stand-in program, installed
// under the real program's name in a tools folder of its own.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "fakes/streaming_server_program.h"
#include "manager/supervisor.h"
#include "manager/worker_config.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ScopedEnv;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools_);
    fs::create_directories(work_);
    fs::create_directories(dir_ / "empty-path");
  }

  std::unique_ptr<manager::Supervisor> make() {
    manager::SupervisorTimings timings;
    timings.pausedPoll = 20ms;
    timings.checkInterval = 50ms;
    timings.failureBackoff = 400ms;
    // The count is shared with the hook: it runs in a task of its own after
    // each start, which may outlive the test.
    return std::make_unique<manager::Supervisor>(work_, timings, [runs = hookRuns_] { ++*runs; });
  }

  std::vector<fakes::StreamingServerStart> starts() const { return fakes::StreamingServerStarts(tools_); }

  // Killed (if still running) when the test ends.
  struct EndProcess {
    void operator()(platform::Process* process) const {
      process->Kill();
      process->Wait();
      delete process;
    }
  };
  using StaleServer = std::unique_ptr<platform::Process, EndProcess>;

  // A copy of the stand-in that the supervisor did not start (left over from
  // an earlier run), started from the given folder.
  StaleServer startStale(const fs::path& folder) {
    const fs::path program =
        fs::exists(folder / "go2rtc") ? folder / "go2rtc" : fakes::InstallStreamingServerProgram(folder);
    manager::ensureWorkerConfig(folder / "stale.yaml", "ffmpeg");
    platform::ProcessOptions options;
    options.argv = {program.string(), "-c", (folder / "stale.yaml").string()};
    auto started = platform::Process::Start(options);
    EXPECT_TRUE(started) << started.error().message();
    return StaleServer(started ? started->release() : nullptr);
  }

  testsupport::TempDir dir_;
  const fs::path tools_ = dir_ / "tools";
  const fs::path work_ = dir_ / "work";
  ScopedEnv libs_{"KIVANDOR_LIBS_DIR", tools_.string()};
  ScopedEnv path_{"PATH", (dir_ / "empty-path").string()};
  ScopedEnv anyPort_{"FAKE_GO2RTC_PORT", "0"};
  std::shared_ptr<std::atomic<int>> hookRuns_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Supervisor, RunsTheServerWithItsConfigurationAndRestartsItUntilStop) {
  const fs::path program = fakes::InstallStreamingServerProgram(tools_);
  testsupport::WriteFile(tools_ / "ffmpeg", "");
  auto supervisor = make();
  supervisor->Init();

  EXPECT_EQ(testsupport::ReadFile(work_ / "go2rtc_worker.yaml"),
            "\n"
            "api:\n"
            "  listen: \"127.0.0.1:1986\" # Chỉ lắng nghe nội bộ cho Proxy\n"
            "  origin: \"*\"\n"
            "ffmpeg:\n"
            "  bin: \"" + (tools_ / "ffmpeg").string() + "\"\n"
            "  global: \"-hide_banner\"\n"
            "\n"
            "rtsp:\n"
            "  listen: \":8554\"\n"
            "\n"
            "webrtc:\n"
            "  listen: \":8555\"\n");
  EXPECT_EQ(fs::status(work_ / "go2rtc_worker.yaml").permissions(), fs::perms(0644));

  ASSERT_TRUE(Eventually([&] { return starts().size() == 1 && *hookRuns_ == 1; }, 5s));
  const auto first = starts()[0];
  EXPECT_EQ(first.argv, (std::vector<std::string>{program.string(), "-c", (work_ / "go2rtc_worker.yaml").string()}));
  EXPECT_EQ(first.cwd, tools_.string());
  EXPECT_EQ(supervisor->pid(), first.pid);
  EXPECT_EQ(testsupport::Request(first.port, "GET", "/api/streams").body, "{}");

  // A server that dies is started again, and the hook runs again.
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return starts().size() == 2 && *hookRuns_ == 2; }, 5s));
  const auto second = starts()[1];
  EXPECT_NE(second.pid, first.pid);
  // So is one that ends by itself.
  testsupport::Request(second.port, "POST", "/test/exit?code=0");
  ASSERT_TRUE(Eventually([&] { return starts().size() == 3 && *hookRuns_ == 3; }, 5s));
  const auto third = starts()[2];

  // Stop ends the server with its own children, and nothing starts it again,
  // not even the end of a tool update.
  const int child = std::stoi(testsupport::Request(third.port, "POST", "/test/child").body);
  ASSERT_GT(child, 0);
  supervisor->Stop();
  EXPECT_TRUE(testsupport::ProcessEnded(third.pid));
  EXPECT_TRUE(Eventually([&] { return testsupport::ProcessEnded(child); }, 2s)) << "the server's child outlived Stop";
  supervisor->SetUpdating(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 3u);
  EXPECT_EQ(*hookRuns_, 3);
}

TEST_F(Supervisor, AMissingProgramIsReportedOnceAndTriedAgainOnlyAfterAToolUpdate) {
  const std::string missing =
      "[manager] go2rtc binary missing, skipping startup. Please run lib-check if camera features are needed.";
  testing::internal::CaptureStderr();
  auto supervisor = make();
  supervisor->Init();
  ASSERT_TRUE(Eventually([&] { return testsupport::StderrHas(missing); }, 5s)) << "the monitor never looked";
  std::this_thread::sleep_for(400ms);  // several passes of the monitor

  // Installed now, but the monitor has stopped looking.
  fakes::InstallStreamingServerProgram(tools_);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(starts().empty());

  supervisor->SetUpdating(true);
  supervisor->SetUpdating(false);
  EXPECT_TRUE(Eventually([&] { return starts().size() == 1; }, 5s));
  // The start is told once the process runs, which may be after it shows.
  EXPECT_TRUE(Eventually([&] { return testsupport::StderrHas("go2rtc worker đã chạy"); }, 5s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, missing), 1u) << log;
  EXPECT_EQ(occurrences(log, "go2rtc worker đã chạy"), 1u);
  supervisor->Stop();
}

TEST_F(Supervisor, OldServersOfOurProgramEndAtStartAndAtAToolUpdate) {
  fakes::InstallStreamingServerProgram(tools_);
  auto leftover = startStale(tools_);
  auto foreign = startStale(dir_ / "another-install");  // not one of our program files
  ASSERT_TRUE(leftover && foreign);
  ASSERT_TRUE(Eventually([&] { return starts().size() == 1; }, 5s));

  testing::internal::CaptureStderr();
  auto supervisor = make();
  supervisor->Init();
  EXPECT_TRUE(leftover->WaitFor(2s).has_value()) << "the old server still runs";
  ASSERT_TRUE(Eventually([&] { return starts().size() == 2; }, 5s));
  const int supervised = starts()[1].pid;

  // The update pause ends the supervised server and every other copy of the
  // program, and starts nothing until the update is over.
  auto another = startStale(tools_);
  ASSERT_TRUE(Eventually([&] { return starts().size() == 3; }, 5s));
  supervisor->SetUpdating(true);
  EXPECT_TRUE(testsupport::ProcessEnded(supervised));
  EXPECT_TRUE(another->WaitFor(2s).has_value());
  EXPECT_EQ(supervisor->pid(), -1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 3u);
  supervisor->SetUpdating(false);
  EXPECT_TRUE(Eventually([&] { return starts().size() == 4; }, 5s));
  supervisor->Stop();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(foreign->TryWait().has_value()) << "a server of another program file was ended";
  EXPECT_NE(log.find("Ended an old go2rtc worker"), std::string::npos) << log;
  EXPECT_NE(log.find("pid=" + std::to_string(leftover->pid())), std::string::npos) << log;
  EXPECT_NE(log.find("Tạm dừng worker để cập nhật thư viện..."), std::string::npos);
  EXPECT_NE(log.find("Đang dừng go2rtc worker..."), std::string::npos);
}

TEST_F(Supervisor, AProgramThatCannotStartIsRetriedAfterTheBackOff) {
  const fs::path program = fakes::InstallStreamingServerProgram(tools_);
  fs::permissions(program, fs::perms(0644));  // present, but not executable
  testing::internal::CaptureStderr();
  auto supervisor = make();
  supervisor->Init();
  std::this_thread::sleep_for(100ms);
  fs::permissions(program, fs::perms(0755));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(starts().empty()) << "started again before the back-off ended";
  EXPECT_TRUE(Eventually([&] { return starts().size() == 1; }, 5s));
  supervisor->Stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "[manager] Failed to start go2rtc worker, will retry in 1 minute"), 1u) << log;
}

}  // namespace
