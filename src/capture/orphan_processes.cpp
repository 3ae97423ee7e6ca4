#include "capture/orphan_processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "capture/recorder_settings.h"
#include "platform/process.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionVariable = "KIVANDOR_CAPTURE_SESSION";
constexpr std::string_view kSessionLine = "session ";
// How often the clean-up looks whether the interrupted captures have ended.
constexpr auto kLeftoverPoll = std::chrono::milliseconds(50);

struct CaptureProcess {
  unsigned long long startTicks = 0;
  std::string program;
};

// What "capture_pids" holds.
struct PidFile {
  std::string session;
  std::map<int, CaptureProcess> processes;
};

struct PidFileState {
  std::mutex mu;
  std::string session;  // this run's, made at its first use
  bool sessionWritten = false;
  std::map<int, CaptureProcess> processes;  // those started by this run
};

PidFileState& pidFileState() {
  static PidFileState& s = *new PidFileState();
  return s;
}

std::string procPath(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

struct ProcStat {
  char state = 0;
  unsigned long long startTicks = 0;
};

// Fields 3 (state) and 22 (start time) of /proc/<pid>/stat; the name before
// them is in parentheses and may hold blanks, so counting starts after the
// last ")". None when the process is gone (also when it ended while its file
// was read).
std::optional<ProcStat> procStat(int pid) {
  const std::string stat = platform::ReadSmallFile(procPath(pid, "stat")).value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcStat result;
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3) result.state = field.empty() ? 0 : field[0];
    if (index == 22) {
      std::from_chars(field.data(), field.data() + field.size(), result.startTicks);
      return result;
    }
  }
  return std::nullopt;
}

unsigned long long startTicksOf(int pid) {
  const auto stat = procStat(pid);
  return stat ? stat->startTicks : 0;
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

std::string newSessionID() {
  if (auto bytes = base::RandomBytes(12)) return base::HexEncode(*bytes);
  return std::to_string(::getpid()) + "-" + std::to_string(base::Now().time_since_epoch().count());
}

const std::string& sessionLocked(PidFileState& state) {
  if (state.session.empty()) state.session = newSessionID();
  return state.session;
}

bool writeTemporaryLocked(PidFileState& state, const std::string& temporary) {
  std::ofstream out(temporary, std::ios::trunc);
  out << kSessionLine << sessionLocked(state) << '\n';
  for (const auto& [pid, process] : state.processes) {
    out << pid << ' ' << process.startTicks << ' ' << process.program << '\n';
  }
  out.flush();
  return static_cast<bool>(out);
}

bool writeFileLocked(PidFileState& state) {
  const std::string path = CapturePidFilePath();
  const std::string temporary = path + ".tmp";
  std::error_code ec;
  const bool written = writeTemporaryLocked(state, temporary);
  if (written) fs::rename(temporary, path, ec);
  if (!written || ec) {
    // On a full disk, say: the earlier file stays as it was, and nothing
    // half-written is left beside it.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  state.sessionWritten = true;
  return true;
}

PidFile readFile() {
  PidFile file;
  std::ifstream in(CapturePidFilePath());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(kSessionLine)) {
      file.session = std::string(base::TrimSpace(std::string_view(line).substr(kSessionLine.size())));
      continue;
    }
    std::istringstream fields(line);
    int pid = 0;
    CaptureProcess process;
    if (!(fields >> pid >> process.startTicks) || pid <= 0) continue;
    std::getline(fields, process.program);
    process.program = std::string(base::TrimSpace(process.program));
    file.processes[pid] = process;
  }
  return file;
}

// A process of an earlier run, as it was found.
struct Leftover {
  int pid = 0;
  unsigned long long startTicks = 0;
};

bool stillRuns(const Leftover& leftover) {
  const auto stat = procStat(leftover.pid);
  return stat && stat->startTicks == leftover.startTicks && stat->state != 'Z' && stat->state != 'X';
}

// Still the very process we started: a recycled pid has another start time.
bool isOurLeftover(int pid, const CaptureProcess& recorded) {
  if (!isFFmpegProgram(recorded.program) || !ownedByUs(pid)) return false;
  const Leftover leftover{pid, recorded.startTicks};
  return stillRuns(leftover) && programOf(pid) == recorded.program;
}

bool carriesSession(int pid, const std::string& session) {
  const std::string wanted = std::string(kSessionVariable) + "=" + session;
  const std::string environment = platform::ReadSmallFile(procPath(pid, "environ")).value_or("");
  for (size_t begin = 0; begin < environment.size();) {
    size_t end = environment.find('\0', begin);
    if (end == std::string::npos) end = environment.size();
    if (std::string_view(environment).substr(begin, end - begin) == wanted) return true;
    begin = end + 1;
  }
  return false;
}

// Our FFmpeg processes that carry the session in their environment.
std::vector<int> processesOfSession(const std::string& session) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
    if (ownedByUs(pid) && isFFmpegProgram(programOf(pid)) && carriesSession(pid, session)) pids.push_back(pid);
  }
  return pids;
}

// The earlier run's captures that still run: those the file lists and those
// of its session, never one of this run's.
std::vector<Leftover> leftoversOf(const PidFile& file, const std::map<int, CaptureProcess>& ours) {
  std::vector<Leftover> leftovers;
  auto add = [&](int pid, unsigned long long ticks) {
    if (ours.contains(pid)) return;
    if (std::any_of(leftovers.begin(), leftovers.end(), [&](const Leftover& l) { return l.pid == pid; })) return;
    leftovers.push_back({pid, ticks});
  };
  for (const auto& [pid, process] : file.processes) {
    if (isOurLeftover(pid, process)) add(pid, process.startTicks);
  }
  if (!file.session.empty()) {
    for (int pid : processesOfSession(file.session)) {
      if (const auto stat = procStat(pid)) add(pid, stat->startTicks);
    }
  }
  return leftovers;
}

// Each capture leads its own process group.
void signalGroup(const Leftover& leftover, int signal) {
  if (::kill(-leftover.pid, signal) != 0) ::kill(leftover.pid, signal);
}

// Interrupts every leftover, then kills those still running after the grace.
// Returns how many had to be killed.
int endLeftovers(const std::vector<Leftover>& leftovers, std::chrono::milliseconds grace) {
  for (const Leftover& leftover : leftovers) {
    if (stillRuns(leftover)) signalGroup(leftover, SIGINT);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto anyRuns = [&] { return std::any_of(leftovers.begin(), leftovers.end(), stillRuns); };
  while (anyRuns() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLeftoverPoll);
  int killed = 0;
  for (const Leftover& leftover : leftovers) {
    if (!stillRuns(leftover)) continue;
    signalGroup(leftover, SIGKILL);
    ++killed;
  }
  return killed;
}

}  // namespace

std::string CapturePidFilePath() { return (fs::path(app::UserConfigDir()) / "capture_pids").string(); }

std::pair<std::string, std::string> CaptureSessionEnv() {
  auto& state = pidFileState();
  std::lock_guard lock(state.mu);
  if (!state.sessionWritten && !writeFileLocked(state)) {
    app::Log().Warn().Str("path", CapturePidFilePath()).Msg("[recording] Could not write the capture pid file");
  }
  return {std::string(kSessionVariable), sessionLocked(state)};
}

void RememberCaptureProcess(int pid) {
  CaptureProcess process{startTicksOf(pid), programOf(pid)};
  auto& state = pidFileState();
  std::lock_guard lock(state.mu);
  state.processes[pid] = std::move(process);
  writeFileLocked(state);
}

void ForgetCaptureProcess(int pid) {
  auto& state = pidFileState();
  std::lock_guard lock(state.mu);
  if (state.processes.erase(pid) == 0) return;
  writeFileLocked(state);
}

void cleanupOrphanedProcesses() {
  if (!fs::exists(CapturePidFilePath())) return;
  const PidFile file = readFile();
  auto& state = pidFileState();
  std::map<int, CaptureProcess> ours;
  {
    std::lock_guard lock(state.mu);
    ours = state.processes;
  }
  const std::vector<Leftover> leftovers = leftoversOf(file, ours);
  const int killed = endLeftovers(leftovers, GetRecorderTimings().orphanInterruptGrace);
  {
    // Rewritten only now: a crash during the clean-up leaves the earlier
    // run's list for the next start.
    std::lock_guard lock(state.mu);
    writeFileLocked(state);
  }
  if (leftovers.empty()) return;
  app::Log().Info().Int("count", static_cast<int64_t>(leftovers.size())).Int("killed", killed)
      .Msg("[recording] Cleaned up existing ffmpeg processes");
  std::this_thread::sleep_for(GetRecorderTimings().orphanCleanupPause);
}

}  // namespace capture
