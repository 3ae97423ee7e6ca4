// Whatever way a test ends the program, nothing the program started outlives
// the harness: a killed program cannot end its children (its streaming
// server runs in a session of its own, and may have children of its own),
// so the harness ends and collects them.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_tree.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessEntry;
using testsupport::ServiceProcess;

// The streaming server's program: a sleeper beside a child of its own in a
// session of its own.
constexpr const char* kSleepingServer = "#!/bin/sh\nsetsid sleep 3600 &\nexec sleep 3600\n";

size_t sleepers(const std::vector<ProcessEntry>& processes) {
  return std::ranges::count_if(
      processes, [](const ProcessEntry& process) { return !process.zombie() && process.command == "sleep"; });
}

TEST(ServiceLeftovers, NothingTheProgramStartedOutlivesItsEnd) {
  const std::pair<const char*, std::function<void(std::optional<ServiceProcess>&)>> endings[] = {
      {"killed",
       [](auto& service) {
         EXPECT_EQ(service->Stop(SIGKILL), 128 + SIGKILL);
         service.reset();
       }},
      {"running as the test ends", [](auto& service) { service.reset(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    std::optional<ServiceProcess> service(std::in_place);
    const fs::path tools = service->root() / "tools";
    testsupport::WriteFile(tools / "go2rtc", kSleepingServer);
    fs::permissions(tools / "go2rtc", fs::perms(0755));
    service->setEnv("KIVANDOR_LIBS_DIR", tools.string());
    ASSERT_TRUE(service->Start()) << service->console();

    std::vector<ProcessEntry> started;
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          started = testsupport::DescendantsOf(service->pid());
          return sleepers(started) == 2;
        },
        20s))
        << service->console();
    end(service);
    for (const ProcessEntry& process : started) {
      EXPECT_FALSE(testsupport::StillThere(process)) << "process " << process.pid << " outlived the program";
    }
  }
}

}  // namespace
