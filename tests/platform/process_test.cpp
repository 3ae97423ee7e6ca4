/*
 * Tests the platform process layer: Run starts a command, collects both output streams and its
 * exit status, and kills it at a deadline, while Process::Start takes ProcessOptions (argv, env,
 * workDir, stdoutMode) and returns a handle for signalling, reading and waiting. Start and Run
 * must not pass this process's ignored signals or signal mask on to the child, and two threads
 * waiting on one handle must see the same status. Folder lookups are checked against the
 * environment, and the tray loop is checked to end once on repeated quits. Some tests change
 * process-wide state: the environment, through ScopedEnv, and signal handling.
 */
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, RunCapturesBothStreamsAndExitCode) {
  // The script writes one line to each stream and exits with 3; Run reports an error only when it
  // cannot run the command, so a nonzero exit still gives a result.
  auto result = platform::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->status.code, 3);
  // The script ends long before the 5-second deadline, so timedOut stays false.
  EXPECT_FALSE(result->timedOut);
}

TEST(Process, RunKillsTheWholeGroupAtTheDeadline) {
  testsupport::TempDir dir;
  const auto marker = dir / "grandchild-alive";
  // The grandchild would write the marker after 2 seconds if it survived.
  const auto start = std::chrono::steady_clock::now();
  // The background subshell is a grandchild of Run, so killing only the direct child would leave
  // it sleeping; the 300 ms deadline ends the "sleep 30" long before its time.
  auto result = platform::Run({"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"}, 300ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  // A killed command reports the signal that ended it and no exit code, together with timedOut.
  EXPECT_EQ(result->status.signal, SIGKILL);
  // Well under 5 seconds shows that Run returned at its deadline and did not wait for the
  // 30-second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Waiting 2.5 s, past the grandchild's 2 s sleep, means a missing marker can only come from the
  // grandchild having been killed.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Start-up reads /proc files of leftover processes that may end at any
// moment; no read may throw.
TEST(Process, SmallFilesOfVanishingProcessesReadWithoutExceptions) {
  platform::ProcessOptions options;
  options.argv = {"sleep", "30"};
  auto started = platform::Process::Start(options);
  ASSERT_TRUE(started);
  auto& process = **started;
  // Each line of /proc/<pid>/stat starts with the pid and then the command name in parentheses,
  // which the check below relies on.
  const std::string stat = "/proc/" + std::to_string(process.pid()) + "/stat";
  auto running = platform::ReadSmallFile(stat);
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->starts_with(std::to_string(process.pid()) + " (sleep) ")) << *running;

  // Kill and then Wait reap the child, so its /proc entry is gone and the first path below now
  // names a process that no longer exists.
  process.Kill();
  process.Wait();
  testsupport::TempDir dir;
  // A directory opens but cannot be read: the way the file of a process that
  // ends between the open and the read fails (there with ESRCH).
  for (const std::string& path : {stat, dir.path().string(), (dir / "missing").string()}) {
    std::optional<std::string> text;
    EXPECT_NO_THROW(text = platform::ReadSmallFile(path)) << path;
    EXPECT_FALSE(text.has_value()) << path;
  }
}

TEST(Process, MissingProgramIsAnError) {
  // A name that is not on PATH makes Run fail before anything runs; the error text is matched only
  // in part.
  auto result = platform::Run({"no-such-program-kivandor"}, 1s);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("executable file not found"), std::string::npos);
}

TEST(Process, ChildDoesNotInheritIgnoredOrBlockedSignals) {
  // Even if the parent ignores SIGPIPE and blocks SIGTERM, the child must
  // die from SIGTERM like any ordinary program.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // The mask is per thread; Start is called from this thread, so its child would inherit the
  // blocked SIGTERM.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  platform::ProcessOptions options;
  options.argv = {"sleep", "30"};
  auto process = platform::Process::Start(options);
  ASSERT_TRUE(process);
  (*process)->Signal(SIGTERM);
  // WaitFor gives an empty optional if the child is still running after 5 seconds.
  auto status = (*process)->WaitFor(5s);
  // The mask is cleared before the assertions, since a failing ASSERT returns at once and would
  // leave SIGTERM blocked for later tests.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Process, StdoutPipeAndEnvironmentAndWorkDir) {
  testsupport::TempDir dir;
  platform::ProcessOptions options;
  // The output is the variable's value, a space and the working directory, with no newline after
  // it.
  options.argv = {"sh", "-c", "printf '%s %s' \"$KV_TEST\" \"$(pwd)\""};
  options.env = {{"KV_TEST", "hello"}};
  options.workDir = dir.path().string();
  // Only in Pipe mode is there a stdout pipe for ReadStdout to read from.
  options.stdoutMode = platform::StreamMode::Pipe;
  auto process = platform::Process::Start(options);
  ASSERT_TRUE(process);
  std::string out;
  char buf[256];
  while (true) {
    // Each read gives the number of bytes read, and zero once the child has closed its end of the
    // pipe.
    auto n = (*process)->ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_TRUE((*process)->Wait().ok());
  // The shell reports the directory with symbolic links resolved, so the expected path is made
  // canonical as well.
  EXPECT_EQ(out, "hello " + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, WaitFromTwoThreadsSeesOneResult) {
  platform::ProcessOptions options;
  options.argv = {"sh", "-c", "sleep 0.2; exit 7"};
  auto process = platform::Process::Start(options);
  ASSERT_TRUE(process);
  platform::ExitStatus other;
  // One thread blocks in Wait while this one uses WaitFor; both must get exit code 7, so the
  // status is collected once and shared.
  std::thread waiter([&] { other = (*process)->Wait(); });
  auto mine = (*process)->WaitFor(5s);
  waiter.join();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->code, 7);
  EXPECT_EQ(other.code, 7);
}

TEST(Folders, FollowTheEnvironment) {
  testsupport::ScopedEnv appdata("APPDATA", "/x/roaming");
  // An empty LOCALAPPDATA counts as unset, so LocalAppDataDir falls back to XDG_DATA_HOME, as the
  // second check shows.
  testsupport::ScopedEnv local("LOCALAPPDATA", "");
  testsupport::ScopedEnv xdgData("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(platform::RoamingAppDataDir(), "/x/roaming");
  EXPECT_EQ(platform::LocalAppDataDir(), "/x/data");
}

TEST(Tray, QuitActsOnceAndRunsTheExitCallback) {
  int exits = 0;
  // The quitter calls QuitTray twice, 50 ms after the start, while RunTray blocks this thread
  // until the tray is quit.
  std::thread quitter([] {
    std::this_thread::sleep_for(50ms);
    platform::QuitTray();
    platform::QuitTray();
  });
  platform::RunTray([&] { ++exits; });
  quitter.join();
  // The exit callback runs once, however many times QuitTray is called.
  EXPECT_EQ(exits, 1);
}

}  // namespace
