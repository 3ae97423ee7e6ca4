#include "manager/stale_processes.h"

#include <chrono>

#include "platform/process_table.h"

namespace manager {

namespace {

constexpr int kMainAppPort = 1984;
// Long enough for the kernel to release the ended process's sockets, even
// when the process was killed inside a slow disk write it must finish first.
constexpr std::chrono::milliseconds kEndWait{10000};

void end(int pid, const std::string& program, const app::Logger& log, std::string_view what) {
  const bool ended = platform::KillProcess(pid, kEndWait);
  auto line = ended ? log.Info() : log.Warn();
  line.Int("pid", pid).Str("exe", program).Msg(ended ? what : "Could not end process");
}

}  // namespace

void killMainAppPort(const app::Logger& log) {
  // On a single-user packing station the one other program on our port is
  // an instance of ours that did not exit; anything else is left alone.
  const std::string self = platform::OwnProgram();
  if (self.empty()) return;
  for (int pid : platform::OwnProcessesOnLocalTCPPort(kMainAppPort, self)) {
    end(pid, self, log, "Ended the process holding port 1984");
  }
}

void killOldWorkers(const std::vector<std::string>& programs, const app::Logger& log) {
  for (const auto& program : programs) {
    for (int pid : platform::OwnProcessesRunning(program)) {
      end(pid, program, log, "Ended an old go2rtc worker");
    }
  }
}

}  // namespace manager
