#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process_tree.h"
#include "support/wait.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTreeMarkName = "TESTSUPPORT_SERVICE_TREE";
// Killed processes end at once; a busy machine may take a while to let them.
constexpr auto kLeftoversLimit = std::chrono::seconds(10);

std::string newTreeMark() {
  static std::atomic<int> made{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++made);
}

// Orphans below this process come back to it instead of to init, so that
// it can collect the ones it ends.
void becomeSubreaper() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

// SIGKILL to the process, unless its id has gone to another process since:
// a handle taken on the id stays on the process it names. (The C library's
// own wrappers lack C linkage in this Debian release.)
void killSameProcess(const ProcessEntry& process) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (handle < 0) return;
  if (StillThere(process)) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
  ::close(handle);
}

}  // namespace

ServiceProcess::ServiceProcess() : treeMark_(newTreeMark()) {
  env_[kTreeMarkName] = treeMark_;
  fs::create_directories(workDir());
  env_["HOME"] = (root() / "home").string();
  env_["APPDATA"] = (root() / "roaming").string();
  env_["LOCALAPPDATA"] = (root() / "local").string();
  env_["XDG_CACHE_HOME"] = (root() / "cache").string();
  env_["NO_COLOR"] = "1";
  // The clock check asks a closed local port instead of the maker's site.
  env_["KIVANDOR_TIME_CHECK_URL"] = "http://127.0.0.1:9/";
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    rememberTree();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  endLeftovers();
}

void ServiceProcess::rememberTree() {
  for (const ProcessEntry& process : DescendantsOf(pid_)) tree_[process.pid] = process.startTicks;
}

void ServiceProcess::endLeftovers() {
  const int self = ::getpid();
  const bool ended = Eventually(
      [&] {
        for (const ProcessEntry& marked : ProcessesWithEnvironment(kTreeMarkName, treeMark_)) {
          tree_[marked.pid] = marked.startTicks;
        }
        for (auto it = tree_.begin(); it != tree_.end();) {
          const auto process = ReadProcessEntry(it->first);
          // Gone, or a zombie another process outside the tree is to collect.
          if (!process || process->startTicks != it->second ||
              (process->zombie() && process->parent != self && !tree_.contains(process->parent))) {
            it = tree_.erase(it);
            continue;
          }
          if (!process->zombie()) killSameProcess(*process);
          // Its parent ended first: it was handed to this process.
          if (process->zombie() && process->parent == self) ::waitpid(process->pid, nullptr, WNOHANG);
          ++it;
        }
        return tree_.empty();
      },
      kLeftoversLimit, std::chrono::milliseconds(10));
  if (!ended) ADD_FAILURE() << tree_.size() << " processes the program started could not be ended";
}

bool ServiceProcess::Launch() {
  const char* binary = std::getenv("KIVANDOR_BINARY");
  if (binary == nullptr) return false;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && !entry.starts_with("KIVANDOR_")) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root() / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root() / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, workDir().c_str());
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  becomeSubreaper();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool ServiceProcess::Start(std::chrono::milliseconds timeout) {
  if (!Launch()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (PortOpen(kPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServiceProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  rememberTree();
  if (signal != 0) ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ServiceProcess::console() const { return ReadFile(root() / "stderr.txt"); }

std::string ServiceProcess::logFileText() const {
  const fs::path logs = root() / "local" / "Kivandor" / "Logs";
  // Each start opens the file of its own day: runs on both sides of local
  // midnight leave two, whose dated names sort in the order they were begun.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("app_") && name.ends_with(".log")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) text += ReadFile(file);
  return text;
}

}  // namespace testsupport
