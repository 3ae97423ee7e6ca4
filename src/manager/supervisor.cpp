/*
 * Keeps one streaming-server process alive. Init clears stale processes and writes the
 * configuration before the monitor thread exists, so the first start finds port 1984 free and no
 * older servers. The monitor then takes the supervisor lock on each pass and calls checkLocked,
 * which starts the program through startLocked when no live server is recorded. A waiter task per
 * start marks the Worker ended once its exit is collected. Stop and SetUpdating kill the server
 * under the same lock, so no pass can start one at the same moment.
 */
#include "manager/supervisor.h"

#include "app/app.h"
#include "app/task.h"
#include "base/strings.h"
#include "manager/stale_processes.h"
#include "manager/worker_config.h"
#include "platform/process.h"

namespace manager {

namespace fs = std::filesystem;

namespace {

// The text that startLocked's missing-program failure begins with; checkLocked looks for it to
// tell a missing program from other start failures.
constexpr std::string_view kMissingProgram = "không tìm thấy";

}  // namespace

// A started server: the waiter task marks it ended once its exit has been
// collected.
struct Supervisor::Worker {
  // Shared with the waiter task, which keeps the Worker alive until the exit is collected, even
  // after worker_ has been reset or replaced.
  std::shared_ptr<platform::Process> process;
  // Atomic because the waiter task sets it without the supervisor lock, while the monitor reads it
  // under that lock.
  std::atomic<bool> ended{false};
};

// Only the tools-folder copy is checked for existence; the working-folder path is returned
// unchecked, so startLocked is the one that finds it missing.
std::string locateWorkerBinary(const fs::path& workDir) {
  const std::string tool = app::ToolPath(kWorkerBinary);
  std::error_code ec;
  if (fs::is_regular_file(tool, ec)) return tool;
  return (workDir / kWorkerBinary).string();
}

// Kept in the order libs folder, PATH, working folder, and only those that are regular files. When
// none exist the list is empty and killOldWorkers ends nothing.
std::vector<std::string> workerBinaryCandidates(const fs::path& workDir) {
  std::vector<std::string> candidates;
  if (auto libs = app::GetKivandorLibsPath()) candidates.push_back((fs::path(*libs) / kWorkerBinary).string());
  if (std::string onPath = platform::LookPath(kWorkerBinary); !onPath.empty()) candidates.push_back(onPath);
  candidates.push_back((workDir / kWorkerBinary).string());
  std::erase_if(candidates, [](const std::string& path) {
    std::error_code ec;
    return !fs::is_regular_file(path, ec);
  });
  return candidates;
}

Supervisor::Supervisor(fs::path workDir, SupervisorTimings timings, std::function<void()> onStarted)
    : workDir_(std::move(workDir)),
      timings_(timings),
      onStarted_(std::move(onStarted)),
      log_(app::GetLogger("worker_mgr")) {}

// The monitor is joined before the lock is taken; request_stop also wakes its SleepFor, so the
// join does not wait out a full interval.
Supervisor::~Supervisor() {
  stopping_ = true;
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  std::lock_guard lock(mu_);
  if (worker_) {
    worker_->process->Kill();
    worker_->process->Wait();
  }
}

void Supervisor::Init() {
  log_.Info().Msg("Khởi tạo bộ quản lý go2rtc worker");
  killMainAppPort(log_);
  killOldWorkers();
  ensureWorkerConfig(workDir_ / kWorkerConfigFile, app::ToolPath(app::kFFmpegBinary));
  monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
}

// stopping_ is set before the lock is taken, so a pass already waiting on the lock sees it in
// checkLocked and starts nothing. worker_ stays recorded, so pid() still returns the killed
// server's pid.
void Supervisor::Stop() {
  stopping_ = true;
  std::lock_guard lock(mu_);
  if (!worker_) return;
  log_.Info().Msg("Đang dừng go2rtc worker...");
  // The server leads its own process group: its ffmpeg children go with it.
  worker_->process->Kill();
  worker_->process->Wait();
}

// updating_ changes under the lock, so checkLocked never starts a server in between. Resuming only
// sets retryNow_; the next pass then clears the missing-program latch.
void Supervisor::SetUpdating(bool updating) {
  std::lock_guard lock(mu_);
  updating_ = updating;
  if (!updating) {
    retryNow_ = true;
    return;
  }
  if (!worker_) return;
  log_.Info().Msg("Tạm dừng worker để cập nhật thư viện...");
  worker_->process->Kill();
  worker_->process->Wait();
  worker_.reset();
  // Any copy of the candidate programs still running is ended too, so none holds the files while
  // they are replaced.
  killOldWorkers();
}

int Supervisor::pid() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->process->pid() : -1;
}

void Supervisor::killOldWorkers() const { manager::killOldWorkers(workerBinaryCandidates(workDir_), log_); }

void Supervisor::monitor(std::stop_token stop) {
  // Local to the monitor thread. While it is set, passes skip the start until SetUpdating(false)
  // raises retryNow_.
  bool missingLatch = false;
  while (!stop.stop_requested()) {
    if (stopping_ || updating_) {
      app::SleepFor(timings_.pausedPoll, stop);
      continue;
    }
    bool backOff = false;
    {
      std::lock_guard lock(mu_);
      backOff = !checkLocked(missingLatch);
    }
    // With the default timings, the next look comes after 5 s, or after 60 s following a failed
    // start.
    app::SleepFor(backOff ? timings_.failureBackoff : timings_.checkInterval, stop);
  }
}

bool Supervisor::checkLocked(bool& missingLatch) {
  // Stop or a tool update may have come while this pass waited for the
  // lock: no server may start after them.
  if (stopping_ || updating_) return true;
  if (retryNow_) {
    retryNow_ = false;
    missingLatch = false;
  }
  // A recorded worker whose exit has been collected counts as not running; the start that follows
  // replaces the record.
  const bool running = worker_ && !worker_->ended;
  if (running || missingLatch) return true;

  log_.Trace().Msg("Phát hiện worker chưa chạy. Đang thử khởi chạy...");
  auto started = startLocked();
  if (started) {
    missingLatch = false;
    return true;
  }
  if (base::Contains(started.error().message(), kMissingProgram)) {
    log_.Warn().Msg(
        "[manager] go2rtc binary missing, skipping startup. Please run lib-check if camera features are needed.");
    missingLatch = true;
    return true;
  }
  log_.Error().Err(started.error()).Msg("[manager] Failed to start go2rtc worker, will retry in 1 minute");
  return false;
}

base::Status Supervisor::startLocked() {
  const std::string program = locateWorkerBinary(workDir_);
  std::error_code ec;
  // An error while checking does not count as missing: the start is still tried and fails on its
  // own.
  if (!fs::exists(program, ec) && !ec) {
    return base::Failf("không tìm thấy {} tại {}. Hãy chạy lib-check đầu tiên", kWorkerBinary, program);
  }
  std::error_code absoluteError;
  const fs::path config = fs::absolute(workDir_ / kWorkerConfigFile, absoluteError).lexically_normal();
  if (absoluteError) {
    return base::Failf("không thể lấy đường dẫn tuyệt đối cho config: {}", absoluteError.message());
  }
  // The server runs in its program's folder; the program is named by its
  // absolute path so that the change of folder cannot make it unreachable.
  const fs::path executable = fs::absolute(program, ec).lexically_normal();
  platform::ProcessOptions options;
  // If the absolute path cannot be formed, the program path is passed as located.
  options.argv = {ec ? program : executable.string(), "-c", config.string()};
  const fs::path folder = fs::path(program).parent_path();
  // A program path without a folder part, such as "go2rtc" from an empty workDir, runs in ".".
  options.workDir = (folder.empty() ? fs::path(".") : folder).string();
  auto started = platform::Process::Start(options);
  if (!started) return std::unexpected(started.error());

  auto worker = std::make_shared<Worker>();
  worker->process = std::shared_ptr<platform::Process>(std::move(*started));
  worker_ = worker;
  log_.Info().Int("pid", worker->process->pid()).Msg("go2rtc worker đã chạy");
  // The waiter blocks in Wait without the lock, so passes and Stop are never held up by a running
  // server.
  app::Go([worker] {
    worker->process->Wait();
    worker->ended = true;
  });
  // onStarted runs in its own task, never under the supervisor lock.
  if (onStarted_) app::Go(onStarted_);
  return {};
}

}  // namespace manager
