/*
 * Starts, watches and stops the external worker program. The worker handle, the stopping flag and
 * the settings are shared under processMu. A start finds the program, launches it with its page
 * address and data folder, writes the token to its standard input and hands the process to
 * watchExit. watchExit waits in a task of its own and, unless the module is stopping, starts the
 * program again after restartDelay. Once a stop sets the flag, no start succeeds until
 * resetWebcamWorkerProcess clears it.
 */
#include "webcam/worker_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/task.h"
#include "platform/process.h"
#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/supervisor.h"
#include "webcam/timings.h"

namespace webcam {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkerProgram = "KivandorWebcamWorker";

// The process lock: taken before the supervisor's lock, never after it.
std::mutex processMu;
std::shared_ptr<platform::Process> worker;
bool stopping = false;
WorkerProcessSettings settings;

// Given candidates replace the defaults entirely; if the working folder cannot be read, ec is
// ignored and the last two candidates become relative paths.
std::vector<std::string> programCandidates(const WorkerProcessSettings& s, const std::string& ownExe) {
  if (!s.programCandidates.empty()) return s.programCandidates;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return {(fs::path(ownExe).parent_path() / kWorkerProgram).string(), (cwd / kWorkerProgram).string(),
          (cwd / "dist" / kWorkerProgram).string()};
}

void watchExit(std::shared_ptr<platform::Process> process) {
  app::Go([process] {
    const platform::ExitStatus status = process->Wait();
    bool stop = false;
    {
      std::lock_guard lock(processMu);
      // The handle is cleared only while it still names this process, so a newer worker started
      // meanwhile is kept.
      if (worker == process) worker.reset();
      stop = stopping;
    }
    if (stop) return;
    app::Log().Warn().Str("error", status.describe()).Msg("[webcam-worker] Worker exited; scheduling restart");
    // This task does the waiting; the start rechecks stopping under the lock, so a stop during the
    // pause still prevents the restart.
    std::this_thread::sleep_for(GetTimings().restartDelay);
    if (store::configuredWebcamEngine() != store::kWebcamEngineFFmpeg) ensureWebcamWorkerProcess();
  });
}

}  // namespace

WorkerProcessSettings GetWorkerProcessSettings() {
  std::lock_guard lock(processMu);
  return settings;
}

void SetWorkerProcessSettings(WorkerProcessSettings s) {
  std::lock_guard lock(processMu);
  settings = std::move(s);
}

void ensureWebcamWorkerProcess() {
  std::lock_guard lock(processMu);
  // The lock is held through the whole start, so two callers cannot launch two programs.
  if (worker || stopping) return;

  std::error_code ec;
  // If the executable path cannot be resolved, the start is abandoned with a log line and nothing
  // here retries it.
  const fs::path ownExe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    app::Log().Error().Err(ec.message()).Msg("[webcam-worker] Cannot resolve application path");
    return;
  }
  const std::vector<std::string> candidates = programCandidates(settings, ownExe.string());
  std::string program;
  for (const auto& candidate : candidates) {
    struct stat st {};
    // Only existence is tested; the first candidate that stat accepts wins.
    if (::stat(candidate.c_str(), &st) == 0) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) {
    app::Log().Warn().Strs("searchedPaths", candidates).Msg("[webcam-worker] WebView2 worker executable not found");
    return;
  }

  platform::ProcessOptions options;
  options.argv = {program, "--url", settings.serviceOrigin + "/internal/webcam-worker", "--data-dir",
                  (fs::path(app::UserConfigDir()) / "webview2-webcam-worker").string()};
  options.stdinMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) {
    app::Log().Error().Err(started.error()).Msg("[webcam-worker] Failed to start WebView2 worker");
    return;
  }
  std::shared_ptr<platform::Process> process = std::move(*started);
  // Other local users can read command lines, so the token goes this way.
  if (auto written = process->WriteStdin(WorkerToken() + "\n"); !written) {
    app::Log().Error().Err(written.error()).Msg("[webcam-worker] Failed to start WebView2 worker");
    process->Kill();
  }
  worker = process;
  app::Log().Info().Int("pid", process->pid()).Msg("[webcam-worker] WebView2 worker started");
  // Called under processMu; the watcher takes the same lock, so it cannot clear the handle before
  // this start returns.
  watchExit(process);
}

void stopWebcamWorkerProcess() {
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard lock(processMu);
    // The flag is set before the handle is read, so the exit watcher of this program sees it and
    // skips the restart.
    stopping = true;
    process = worker;
  }
  if (!process) return;
  // The program ends its browser in an orderly way (the profile keeps the
  // device ids); whatever is left after the grace time is killed.
  process->Signal(SIGTERM);
  // The timer's copy keeps the process object alive until it fires, and a program that has already
  // exited is not killed.
  app::After(GetTimings().killAfterStop, [process] {
    if (!process->exited()) process->Kill();
  });
}

int webcamWorkerPid() {
  std::lock_guard lock(processMu);
  return worker ? worker->pid() : -1;
}

void resetWebcamWorkerProcess() {
  std::lock_guard lock(processMu);
  // Starts nothing itself; it only lets the next ensureWebcamWorkerProcess proceed.
  stopping = false;
}

}  // namespace webcam
