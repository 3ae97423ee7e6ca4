#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "base/error.h"

namespace platform {
class Process;
}

namespace manager {

inline constexpr const char* kWorkerBinary = "go2rtc";

// The program file of the streaming server: the one in the tools folder,
// else the one on PATH, else "go2rtc" in the working folder (which need not
// exist). The installer will own this lookup; it stays in this one place.
std::string locateWorkerBinary(const std::filesystem::path& workDir);

// Every place the streaming server's program may live; old servers are
// recognised by these.
std::vector<std::string> workerBinaryCandidates(const std::filesystem::path& workDir);

struct SupervisorTimings {
  std::chrono::milliseconds pausedPoll{1000};      // the monitor's pace while stopped or paused
  std::chrono::milliseconds checkInterval{5000};   // between two looks at the server
  std::chrono::milliseconds failureBackoff{60000}; // after a failed start (other than a missing program)
};

// Keeps one streaming-server process running. The module holds one for the
// life of the process; tests make their own.
class Supervisor {
 public:
  // workDir: the service's working folder, where the configuration file is
  // written. onStarted runs in a task of its own after every start.
  Supervisor(std::filesystem::path workDir, SupervisorTimings timings, std::function<void()> onStarted);
  // Ends the monitor and kills a server that still runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void Init();
  void Stop();
  void SetUpdating(bool updating);

  // The pid of the recorded server process, or -1.
  int pid() const;

 private:
  struct Worker;

  void monitor(std::stop_token stop);
  // One look at the server, under the supervisor lock: starts it when it is
  // not running. False when the monitor must back off.
  bool checkLocked(bool& missingLatch);
  base::Status startLocked();
  void killOldWorkers() const;

  const std::filesystem::path workDir_;
  const SupervisorTimings timings_;
  const std::function<void()> onStarted_;
  const app::Logger log_;

  // Read without the lock so that the monitor never waits behind Stop or
  // SetUpdating; set under the lock.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> updating_{false};

  // The supervisor lock guards the process record and the retry flag.
  mutable std::mutex mu_;
  std::shared_ptr<Worker> worker_;
  bool retryNow_ = false;

  std::jthread monitor_;
};

}  // namespace manager
