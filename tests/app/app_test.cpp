/*
 * Tests the application support layer: log-line formatting, parsing a processor generation from
 * CPU names, folder and tool-path lookup driven by environment variables, disk usage, config
 * loading, log-file cleanup, timers and the exception guard for jobs. ScopedEnv sets environment
 * variables for one scope. The InWorkingDir fixture switches the working directory so that
 * relative config paths resolve inside a temporary folder. The active FFmpeg binary is
 * process-wide state, so the tool-path test puts it back before it ends, and tests that call
 * app::Init close the log file it opens.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/log.h"
#include "app/task.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A line is the three-letter level tag, then the message if it is not empty, then key=value fields
// with error first and the rest sorted by key. A text is quoted once it holds a space, backslash
// or tab, and quotes and backslashes inside it are escaped. Non-ASCII letters stay as they are,
// and an empty text renders as nothing.
TEST(LogLine, FieldsSortedErrorFirstAndTextsQuotedWhenNeeded) {
  struct Case {
    app::Level level;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const Case cases[] = {
      {app::Level::Info, {}, "INF msg"},
      {app::Level::Warn, {{"path", "/a"}, {"error", "boom"}, {"mod", "manager"}}, "WRN msg error=boom mod=manager path=/a"},
      {app::Level::Error, {{"b", "2"}, {"a", "1"}}, "ERR msg a=1 b=2"},
      {app::Level::Debug, {}, "DBG msg"},
      {app::Level::Fatal, {}, "FTL msg"},
      {app::Level::Trace, {}, "TRC msg"},
      {app::Level::Panic, {}, "PNC msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::FormatLineForTest(c.level, "msg", c.fields), c.want);
  EXPECT_EQ(app::FormatLineForTest(app::Level::Info, "", {{"mod", "api"}}), "INF mod=api");
  EXPECT_EQ(app::FormatLineForTest(app::Level::Info, "", {}), "INF");

  const std::pair<std::string, std::string> texts[] = {
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"Kivandor đã kết nối", "\"Kivandor đã kết nối\""},
      {"", ""},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(app::RenderTextForTest(in), want) << in;
}

// Expected generations: a four-digit model after the dash gives its first digit (4770 gives 4), a
// five-digit one its first two (10700 gives 10) and a three-digit one gives 1, while an "Nth Gen"
// prefix gives N. Another vendor's name, a server model, an empty name and "i7 CPU 920" all give
// 0.
TEST(IntelGeneration, FromProcessorNames) {
  const std::pair<std::string, int> cases[] = {
      {"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 4},
      {"12th Gen Intel(R) Core(TM) i5-12400", 12},
      {"Intel(R) Core(TM) i3-530", 1},
      {"Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz", 0},
      {"Intel(R) Core(TM) i7 920", 1},
      {"Intel(R) Core(TM) i5-2500 CPU", 2},
      {"Intel(R) Core(TM) i7-10700", 10},
      {"AMD Ryzen 7 5800X i7-4770", 0},
      {"Intel(R) Xeon(R) CPU E5-2670", 0},
      {"", 0},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(app::GetIntelGeneration(name), want) << name;
}

// A data-folder override that is only whitespace is ignored, and the default folder under APPDATA
// is used. A non-blank override is trimmed, created on demand and used as it is, with no app
// subfolder added.
TEST(Folders, DataFolderOverrideAndDefaults) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", (dir / "roaming").string());
  {
    ScopedEnv data("KIVANDOR_DATA_DIR", "   ");
    EXPECT_EQ(app::UserConfigDir(), (dir / "roaming" / "Kivandor").string());
  }
  {
    ScopedEnv data("KIVANDOR_DATA_DIR", "  " + (dir / "custom").string() + " ");
    EXPECT_EQ(app::UserConfigDir(), (dir / "custom").string());
    EXPECT_TRUE(fs::is_directory(dir / "custom"));
    EXPECT_FALSE(fs::exists(dir / "custom" / "Kivandor"));
  }
}

// With the tools folder pointed at a temporary directory, an executable legacy binary there is
// chosen and selects the -stimeout option, while the current binary selects -timeout; both use the
// same value.
TEST(ToolPaths, ActiveBinaryWinsAndTimeoutArgsFollowIt) {
  TempDir dir;
  ScopedEnv libs("KIVANDOR_LIBS_DIR", dir.path().string());
  testsupport::WriteFile(dir / "ffmpeg_legacy", "");
  fs::permissions(dir / "ffmpeg_legacy", fs::perms::owner_all);
  app::SetActiveFFmpegBinary(app::kFFmpegLegacyBinary);
  EXPECT_EQ(app::GetFFmpegPath(), (dir / "ffmpeg_legacy").string());
  EXPECT_EQ(app::GetRTSPTimeoutArgs(), (std::vector<std::string>{"-stimeout", "15000000"}));
  app::SetActiveFFmpegBinary(app::kFFmpegBinary);
  EXPECT_EQ(app::GetRTSPTimeoutArgs(), (std::vector<std::string>{"-timeout", "15000000"}));
  // Not in the tools folder: the one on PATH serves, or the folder path when
  // there is none.
  const std::string path = app::GetFFmpegPath();
  EXPECT_TRUE(path.ends_with("/ffmpeg")) << path;
  // Any other name is no build of ours: the choice by processor applies.
  app::SetActiveFFmpegBinary("");
  const std::string byProcessor = app::GetFFmpegPath();
  testsupport::WriteFile(dir / "other-program", "");
  fs::permissions(dir / "other-program", fs::perms::owner_all);
  fs::create_directories(dir / "sub");
  // A bare other name, an absolute path to an existing executable and a path that climbs back to
  // the legacy binary are each rejected, and each gives the fallback path.
  for (const std::string& name : {std::string("other-program"), (dir / "other-program").string(),
                                 std::string("sub/../ffmpeg_legacy")}) {
    app::SetActiveFFmpegBinary(name);
    EXPECT_EQ(app::GetFFmpegPath(), byProcessor) << name;
  }
  // Puts the default back, because the active binary is process-wide and later tests would
  // otherwise see this choice.
  app::SetActiveFFmpegBinary(app::kFFmpegBinary);
}

// A path that does not exist yet reports the volume of its nearest existing parent, here the
// temporary directory itself, so both totals match.
TEST(DiskUsage, MissingFolderReportsItsNearestParentsVolume) {
  TempDir dir;
  auto missing = app::GetDiskUsage((dir / "not" / "yet").string());
  auto existing = app::GetDiskUsage(dir.path().string());
  ASSERT_TRUE(missing);
  ASSERT_TRUE(existing);
  EXPECT_GT(missing->total, 0u);
  EXPECT_EQ(missing->total, existing->total);
}

// Only the boolean true and the exact lowercase text "true" count as true; numbers and other
// spellings do not.
TEST(IsTrue, OnlyBooleanTrueAndTheTextTrue) {
  EXPECT_TRUE(app::IsTrue(true));
  EXPECT_TRUE(app::IsTrue("true"));
  EXPECT_FALSE(app::IsTrue("True"));
  EXPECT_FALSE(app::IsTrue("1"));
  EXPECT_FALSE(app::IsTrue(false));
  EXPECT_FALSE(app::IsTrue(1));
  EXPECT_FALSE(app::IsTrue(1.0));
}

// Runs each test with a fresh temporary directory as the working directory. TearDown restores the
// old directory before the members are destroyed, so the temporary directory is no longer current
// when it is removed.
class InWorkingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  fs::path old_;
};

// LoadConfig fills each pointed-to variable from its dotted key in the YAML config. A value of the
// wrong type or a missing key leaves the variable's default. A file that fails to parse leaves
// every variable unchanged.
TEST_F(InWorkingDir, LoadConfigKeepsDefaultsForMissingOrMistypedKeys) {
  testsupport::WriteFile(dir_ / "config" / "go2rtc.yaml", "barcode:\n  baud_rate: fast\n  filename: scanners.json\n");
  ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
  app::Init();
  EXPECT_EQ(app::ConfigFilePath(), "config/go2rtc.yaml");
  int baud = 9600;
  std::string file = "barcodes.json";
  bool missing = true;
  app::LoadConfig({{"barcode.baud_rate", &baud}, {"barcode.filename", &file}, {"barcode.nothing", &missing}});
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(file, "scanners.json");
  EXPECT_TRUE(missing);

  testsupport::WriteFile(dir_ / "config" / "go2rtc.yaml", "barcode: [unclosed\n");
  app::LoadConfig({{"barcode.filename", &file}});
  EXPECT_EQ(file, "scanners.json");
  // Init opened a log file under LOCALAPPDATA, which is closed here before the temporary directory
  // is removed.
  app::CloseLogFile();
}

// Init deletes the eight-day-old app_ log, but keeps the recent one, a file with another prefix
// and a directory that has an app log name. The logger then writes a timestamped line to the day's
// file.
TEST_F(InWorkingDir, InitRemovesOnlyOldAppLogsAndWritesTheDailyFile) {
  ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());
  const fs::path logs = dir_ / "local" / "Kivandor" / "Logs";
  const auto eightDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const char* name : {"app_old.log", "launcher_x.log", "app_recent.log"}) {
    testsupport::WriteFile(logs / name, "x");
  }
  fs::create_directories(logs / "app_x.log");
  fs::last_write_time(logs / "app_old.log", eightDaysAgo);
  fs::last_write_time(logs / "launcher_x.log", eightDaysAgo);
  fs::last_write_time(logs / "app_x.log", eightDaysAgo);

  app::Init();
  app::GetLogger("manager").Info().Str("port", "1984").Msg("ready");
  app::CloseLogFile();

  EXPECT_FALSE(fs::exists(logs / "app_old.log"));
  EXPECT_TRUE(fs::exists(logs / "launcher_x.log"));
  EXPECT_TRUE(fs::exists(logs / "app_recent.log"));
  EXPECT_TRUE(fs::is_directory(logs / "app_x.log"));

  const std::string latest = app::GetLatestLogPath();
  ASSERT_FALSE(latest.empty());
  const std::string content = testsupport::ReadFile(latest);
  // "YYYY-MM-DD HH:MM:SS.mmm INF ready mod=manager port=1984"
  EXPECT_TRUE(std::regex_search(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INF ready mod=manager port=1984\n)")))
      << content;
  // Only the app's own log was written, so the lookup for the camera source finds no file.
  EXPECT_EQ(app::GetLatestLogPathForSource("camera"), "");
}

// Stop returns true when it keeps a pending timer from running and false once the callback has
// already run.
TEST(Tasks, AfterRunsUnlessStopped) {
  std::atomic<int> ran = 0;
  auto fired = app::After(20ms, [&] { ran += 1; });
  auto stopped = app::After(200ms, [&] { ran += 10; });
  EXPECT_TRUE(stopped.Stop());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(fired.Stop());
}

// Counts this process's threads from the Linux /proc task directory.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Armed timers wait in one queue, not each in a thread of its own, and fire
// in the order of their times whatever the order they were armed in.
TEST(Tasks, TimersWaitTogetherAndFireInTheOrderOfTheirTimes) {
  std::mutex mu;
  std::vector<int> fired;
  auto note = [&](int which) {
    return [&, which] {
      std::lock_guard lock(mu);
      fired.push_back(which);
    };
  };
  const size_t before = threadCount();
  std::vector<app::Timer> waiting;
  // 200 timers set far in the future must not each add a thread; the check below allows at most
  // two new threads.
  for (int i = 0; i < 200; ++i) waiting.push_back(app::After(std::chrono::seconds(30), [] {}));
  auto late = app::After(300ms, note(3));
  auto early = app::After(60ms, note(1));
  auto middle = app::After(180ms, note(2));
  auto stopped = app::After(120ms, note(99));
  EXPECT_LE(threadCount(), before + 2);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.active());
  EXPECT_TRUE(middle.active());

  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return fired.size() == 3;
  }, 5s));
  // Waits past the last due time so that any extra firing, such as the stopped timer's 99, would
  // show up in the list.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_FALSE(late.active());
  // Each long timer is still pending, so stopping it returns true and keeps it from running after
  // the test.
  for (auto& timer : waiting) EXPECT_TRUE(timer.Stop());
}

// The queue's thread waits for its first timer; stopping that very timer
// takes it out of the queue while the thread sleeps on its time (an
// AddressSanitizer build saw the woken wait read the freed entry).
TEST(Tasks, StoppingTheTimerTheQueueWaitsForLeavesTheOthersOnTime) {
  // Twenty rounds give the race between the sleeping queue thread and Stop more chances to show.
  // The 2 ms pause lets the thread start waiting on the one-hour timer before it is stopped, and
  // the 5 ms timer must then still fire.
  for (int round = 0; round < 20; ++round) {
    auto first = app::After(std::chrono::hours(1), [] {});
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(first.Stop());
    std::atomic<bool> fired = false;
    auto next = app::After(5ms, [&] { fired = true; });
    EXPECT_TRUE(testsupport::Eventually([&] { return fired.load(); }, 5s)) << "round " << round;
  }
}

// SleepFor returns false when the token is stopped before the time is up and true after a full
// sleep. The 5 s bound shows that the 10 s wait ended early.
TEST(Tasks, SleepForEndsEarlyOnStop) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::SleepFor(10s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  // A fresh stop_source is never stopped, so the 1 ms sleep runs to its end.
  EXPECT_TRUE(app::SleepFor(1ms, std::stop_source().get_token()));
}

}  // namespace

namespace {

// RunCatching returns no value when the job returns, the what() text for a std::exception, and the
// text "unknown error" for anything else thrown.
TEST(WorkerGuard, AnExceptionFailsOnlyTheItemWithItsText) {
  struct Case {
    std::string name;
    std::function<void()> job;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"a job that ends normally", [] {}, std::nullopt},
      {"a standard exception", [] { throw std::runtime_error("disk full"); }, "disk full"},
      {"anything else thrown", [] { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::RunCatching(c.job), c.failure);
  }
}

}  // namespace
