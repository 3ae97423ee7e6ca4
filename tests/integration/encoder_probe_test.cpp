// The encoder probe of the real binary (a few seconds of test encodes): one
// per machine, its result kept across restarts, and none for settings
// writes, however many come.

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kProbeStarted = "[gpu] Probing hardware capabilities";
constexpr const char* kProbeEnded = "[gpu] Final hardware configuration saved";

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  return testsupport::CallService(method, target, body);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

int threadsOf(int pid) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Starts the binary and waits until the probe of its start has ended.
testing::AssertionResult startProbed(ServiceProcess& service) {
  if (!service.Start()) return testing::AssertionFailure() << service.console();
  if (!testsupport::Eventually([&] { return service.logFileText().find(kProbeEnded) != std::string::npos; }, 60s)) {
    return testing::AssertionFailure() << "no probe ended\n" << service.logFileText();
  }
  return testing::AssertionSuccess();
}

TEST(EncoderProbe, ARestartOnTheSameMachineAnswersTheSettingsWithTheStoredResultAndProbesNothing) {
  ServiceProcess service;
  ASSERT_TRUE(startProbed(service));
  const json before = call("GET", "/api/config/settings");
  ASSERT_EQ(before.value("code", ""), "SUCCESS") << before.dump();
  ASSERT_EQ(service.Stop(SIGTERM), 0);

  ASSERT_TRUE(service.Start()) << service.console();
  const json after = call("GET", "/api/config/settings");
  ASSERT_EQ(after.value("code", ""), "SUCCESS") << after.dump();
  EXPECT_EQ(after["data"], before["data"]);
  const json info = call("GET", "/api/system/gpu");
  EXPECT_EQ(info.value("code", ""), "SUCCESS") << info.dump();
  // Whatever the tools check does after the start, it finds nothing changed.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(service.Stop(SIGTERM), 0);

  const std::string log = service.logFileText();
  EXPECT_EQ(occurrences(log, kProbeStarted), 1u) << log;
  EXPECT_EQ(occurrences(log, "[gpu] FFmpeg and hardware unchanged, using the last probe's result"), 1u) << log;
}

TEST(EncoderProbe, SettingsWrittenInARowStartNoProbeAndLeaveTheThreadCountFlat) {
  ServiceProcess service;
  ASSERT_TRUE(startProbed(service));
  auto writeSettings = [&](int count) {
    for (int write = 0; write < count; ++write) {
      const json written = call("POST", "/api/config/settings", {{"postRecord", 1 + write % 3}});
      ASSERT_EQ(written.value("code", ""), "SUCCESS") << write << ": " << written.dump();
    }
  };
  // The baseline is taken once the start's own tasks (the start sound, the
  // tools check) and a first few writes have come and gone.
  writeSettings(5);
  int before = 0;
  int last = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        before = threadsOf(service.pid());
        const bool steady = before == last;
        last = before;
        return steady;
      },
      30s, 500ms));
  ASSERT_GT(before, 0);

  writeSettings(200);
  // The connections' threads end with them; nothing waits behind.
  int after = 0;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        after = threadsOf(service.pid());
        return after <= before + 2;
      },
      30s, 100ms))
      << before << " threads before, " << after << " after";
  EXPECT_EQ(occurrences(service.logFileText(), kProbeStarted), 1u);

  // A probe asked for by hand still runs, and answers.
  const json probed = call("POST", "/api/system/gpu/probe");
  EXPECT_EQ(probed.value("code", ""), "SUCCESS") << probed.dump();
  EXPECT_EQ(occurrences(service.logFileText(), kProbeStarted), 2u);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
