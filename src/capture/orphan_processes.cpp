#include "capture/orphan_processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "base/strings.h"
#include "capture/recorder_settings.h"
#include "platform/process.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

struct CaptureProcess {
  unsigned long long startTicks = 0;
  std::string program;
};

struct PidFileState {
  std::mutex mu;
  std::map<int, CaptureProcess> processes;  // those started by this run
};

PidFileState& pidFileState() {
  static PidFileState& s = *new PidFileState();
  return s;
}

std::string procPath(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// Field 22 of /proc/<pid>/stat; the name before it is in parentheses and may
// hold blanks, so counting starts after the last ")". 0 when the process is
// gone (also when it ended while its file was read).
unsigned long long startTicksOf(int pid) {
  const std::string stat = platform::ReadSmallFile(procPath(pid, "stat")).value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: state is field 3, start time field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      unsigned long long ticks = 0;
      std::from_chars(field.data(), field.data() + field.size(), ticks);
      return ticks;
    }
  }
  return 0;
}

std::string programOf(int pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(procPath(pid, "exe"), ec);
  return ec ? std::string() : exe.string();
}

bool ownedByUs(int pid) {
  struct stat st {};
  return ::stat(procPath(pid, "").c_str(), &st) == 0 && st.st_uid == ::getuid();
}

bool isFFmpegProgram(const std::string& program) {
  const std::string name = fs::path(program).filename().string();
  return name == app::kFFmpegBinary || name == app::kFFmpegLegacyBinary;
}

void writeFileLocked(const std::map<int, CaptureProcess>& processes) {
  const std::string path = CapturePidFilePath();
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [pid, process] : processes) out << pid << ' ' << process.startTicks << ' ' << process.program << '\n';
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

std::map<int, CaptureProcess> readFile() {
  std::map<int, CaptureProcess> processes;
  std::ifstream in(CapturePidFilePath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int pid = 0;
    CaptureProcess process;
    if (!(fields >> pid >> process.startTicks) || pid <= 0) continue;
    std::getline(fields, process.program);
    process.program = std::string(base::TrimSpace(process.program));
    processes[pid] = process;
  }
  return processes;
}

// Still the very process we started: a recycled pid has another start time.
bool isOurLeftover(int pid, const CaptureProcess& recorded) {
  if (!isFFmpegProgram(recorded.program) || !ownedByUs(pid)) return false;
  return startTicksOf(pid) == recorded.startTicks && programOf(pid) == recorded.program;
}

}  // namespace

std::string CapturePidFilePath() { return (fs::path(app::UserConfigDir()) / "capture_pids").string(); }

void RememberCaptureProcess(int pid) {
  CaptureProcess process{startTicksOf(pid), programOf(pid)};
  auto& state = pidFileState();
  std::lock_guard lock(state.mu);
  state.processes[pid] = std::move(process);
  writeFileLocked(state.processes);
}

void ForgetCaptureProcess(int pid) {
  auto& state = pidFileState();
  std::lock_guard lock(state.mu);
  if (state.processes.erase(pid) == 0) return;
  writeFileLocked(state.processes);
}

void cleanupOrphanedProcesses() {
  const auto recorded = readFile();
  if (recorded.empty()) return;
  int ended = 0;
  for (const auto& [pid, process] : recorded) {
    if (!isOurLeftover(pid, process)) continue;
    // Each capture leads its own process group.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    ++ended;
  }
  {
    auto& state = pidFileState();
    std::lock_guard lock(state.mu);
    writeFileLocked(state.processes);
  }
  if (ended == 0) return;
  app::Log().Info().Int("count", ended).Msg("[recording] Cleaned up existing ffmpeg processes");
  std::this_thread::sleep_for(GetRecorderTimings().orphanCleanupPause);
}

}  // namespace capture
