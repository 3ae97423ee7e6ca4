#include "platform/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

fs::path procEntry(int pid, const char* entry) { return fs::path("/proc") / std::to_string(pid) / entry; }

bool ownedByUs(int pid) {
  struct stat st {};
  return ::stat(procEntry(pid, "").c_str(), &st) == 0 && st.st_uid == ::getuid();
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::vector<int> ownOtherProcesses() {
  std::vector<int> pids;
  const int self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto [rest, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || rest != name.data() + name.size() || pid == self) continue;
    if (ownedByUs(pid)) pids.push_back(pid);
  }
  return pids;
}

// The socket inodes of /proc/net/tcp and tcp6 whose local port is port.
std::set<std::string> socketInodesOnPort(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      int localPort = 0;
      std::from_chars(local.data() + colon + 1, local.data() + local.size(), localPort, 16);
      if (localPort == port && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

bool holdsSocket(int pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (fs::directory_iterator it(procEntry(pid, "fd"), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (linkError || !target.starts_with("socket:[")) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

char stateOf(const fs::path& statFile) {
  std::ifstream in(statFile);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Gone, or a zombie whose parent has not collected it yet. The first thread
// of a process turns zombie while the others may still be exiting with the
// process's files (its sockets among them), so every thread must be done.
bool ended(int pid) {
  std::error_code ec;
  fs::directory_iterator it(procEntry(pid, "task"), ec);
  if (ec) return true;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const char state = stateOf(it->path() / "stat");
    if (state != '\0' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

}  // namespace

std::string ProgramOf(int pid) {
  std::error_code ec;
  std::string program = fs::read_symlink(procEntry(pid, "exe"), ec).string();
  if (ec) return "";
  if (program.ends_with(kDeletedMark)) program.resize(program.size() - kDeletedMark.size());
  return program;
}

std::string OwnProgram() { return ProgramOf(::getpid()); }

std::vector<int> OwnProcessesRunning(const std::string& programPath) {
  const std::string wanted = canonical(programPath);
  std::vector<int> pids;
  for (int pid : ownOtherProcesses()) {
    if (ProgramOf(pid) == wanted) pids.push_back(pid);
  }
  return pids;
}

std::vector<int> OwnProcessesOnLocalTCPPort(int port, const std::string& programPath) {
  const std::set<std::string> inodes = socketInodesOnPort(port);
  if (inodes.empty()) return {};
  std::vector<int> pids;
  for (int pid : OwnProcessesRunning(programPath)) {
    if (holdsSocket(pid, inodes)) pids.push_back(pid);
  }
  return pids;
}

bool KillProcess(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return false;
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace platform
