#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

// The real Kivandor binary (KIVANDOR_BINARY, set by CTest) run with its own
// temporary home, data, log and (unless set) working folders. Its console
// output goes to a file. The process is killed if still running when the
// object goes away.
//
// What the program's runs started and left running is ended too, when the
// object goes away: a killed program cannot end its children, and what a
// program hands on as it ends on its own (the update hand-off) runs on.
// Until then they live as they would after a crash of the program (the
// captures that a kill orphans film on until the next start ends them).
// The test program becomes the reaper of orphans below it, so that none is
// left a zombie.
class ServiceProcess {
 public:
  static constexpr int kPort = 1984;

  ServiceProcess();
  ~ServiceProcess();

  // Extra environment for the next Start (e.g. KIVANDOR_ALLOWED_ORIGINS).
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The working folder of the next Start, in place of the fresh folder
  // workDir() names by default: the repository root, say, to run the program
  // as scripts/run does, over the assets it ships.
  void setWorkDir(const std::filesystem::path& folder) { workDir_ = folder; }

  // Starts the program and waits until port 1984 accepts connections.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Starts the program without waiting for anything.
  bool Launch();
  // Sends the signal (0: none) and waits for the end; returns the exit code, or
  // 128 + signal when a signal ended it, or -1 when it did not end in time.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  std::string console() const;  // everything written to standard error so far
  std::string logFileText() const;  // the daily log files' content, oldest day first
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path dataDir() const { return dir_.path() / "roaming" / "Kivandor"; }
  const std::filesystem::path& workDir() const { return workDir_; }

 private:
  // Notes the processes below the program as they are now.
  void rememberTree();
  // Ends every process the program's runs started that is still there, and
  // collects those that were left to this process.
  void endLeftovers();

  TempDir dir_;
  std::filesystem::path workDir_ = dir_.path() / "work";
  std::map<std::string, std::string> env_;
  // Found in the environment of every process the program starts, and of
  // theirs: this object's own value.
  std::string treeMark_;
  // Processes seen below the program (pid: start ticks): the ones that die
  // after the program are found by these.
  std::map<int, uint64_t> tree_;
  int pid_ = -1;
};

}  // namespace testsupport
