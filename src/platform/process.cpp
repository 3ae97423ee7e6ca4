#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/strings.h"

extern char** environ;

namespace platform {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Our environment with the options' entries added or replaced.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : options.env) {
    if (vars.find(name) == vars.end()) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> env;
  env.reserve(order.size());
  for (const auto& name : order) env.push_back(name + "=" + vars[name]);
  return env;
}

base::Result<size_t> readFd(int fd, char* buf, size_t size) {
  if (fd < 0) return base::Fail("stream is not piped");
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Fail("read: " + errnoText(errno));
  }
}

ExitStatus fromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* name = signal == SIGKILL ? "killed" : strsignal(signal);
    return std::string("signal: ") + name;
  }
  return "exit status " + std::to_string(code);
}

// Reaping is done by whichever thread waits first; the others wait on the
// condition variable. The pid is only signalled while not yet reaped, so a
// recycled pid is never hit.
struct Process::WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool reaping = false;
  std::optional<ExitStatus> status;
};

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const std::string path = base::LookupEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& dir : base::Split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

base::Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  if (options.argv.empty()) return base::Fail("exec: no command");
  const std::string program = LookPath(options.argv[0]);
  if (program.empty()) {
    return base::Failf("exec: {}: executable file not found", base::Quote(options.argv[0]));
  }

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((options.stdinMode == StreamMode::Pipe && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.stdoutMode == StreamMode::Pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.stderrMode == StreamMode::Pipe && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    const int err = errno;
    closeAll();
    return base::Fail("pipe: " + errnoText(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto connect = [&](StreamMode mode, int pipeEnd, int target, int openFlags) {
    switch (mode) {
      case StreamMode::Null: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0); break;
      case StreamMode::Pipe: posix_spawn_file_actions_adddup2(&actions, pipeEnd, target); break;
      case StreamMode::Inherit: break;
    }
  };
  connect(options.stdinMode, inPipe[0], STDIN_FILENO, O_RDONLY);
  connect(options.stdoutMode, outPipe[1], STDOUT_FILENO, O_WRONLY);
  connect(options.stderrMode, errPipe[1], STDERR_FILENO, O_WRONLY);
  // Sockets and files of ours (the listening port among them) must not leak
  // into children that may outlive us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argvPtrs, envPtrs;
  for (const auto& a : options.argv) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (auto& e : env) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return base::Failf("fork/exec {}: {}", program, errnoText(rc));
  }

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->wait_ = std::make_shared<WaitState>();
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  process->stdinFd_ = inPipe[1];
  process->stdoutFd_ = outPipe[0];
  process->stderrFd_ = errPipe[0];
  return process;
}

Process::~Process() {
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

base::Result<size_t> Process::ReadStdout(char* buf, size_t size) { return readFd(stdoutFd_, buf, size); }
base::Result<size_t> Process::ReadStderr(char* buf, size_t size) { return readFd(stderrFd_, buf, size); }

base::Status Process::WriteStdin(std::string_view data) {
  if (stdinFd_ < 0) return base::Fail("stdin is not piped");
  while (!data.empty()) {
    const ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseStdin() { closeFd(stdinFd_); }

ExitStatus Process::Wait() {
  std::unique_lock lock(wait_->mu);
  while (!wait_->status) {
    if (!wait_->reaping) {
      wait_->reaping = true;
      lock.unlock();
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      lock.lock();
      wait_->status = r == pid_ ? fromWaitStatus(status) : ExitStatus{-1, 0};
      wait_->cv.notify_all();
    } else {
      wait_->cv.wait(lock);
    }
  }
  return *wait_->status;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(wait_->mu);
  if (wait_->status) return wait_->status;
  if (wait_->reaping) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    wait_->status = fromWaitStatus(status);
    wait_->cv.notify_all();
  } else if (r < 0 && errno == ECHILD) {
    wait_->status = ExitStatus{-1, 0};
    wait_->cv.notify_all();
  }
  return wait_->status;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = TryWait()) return status;
    {
      // Another thread is blocked in Wait: wait for its result instead.
      std::unique_lock lock(wait_->mu);
      if (wait_->reaping) {
        wait_->cv.wait_until(lock, deadline, [&] { return wait_->status.has_value(); });
        return wait_->status;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Process::Signal(int signal) {
  std::lock_guard lock(wait_->mu);
  if (wait_->status) return;
  // The group id equals the pid (the child leads its own session).
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

void Process::Kill() { Signal(SIGKILL); }

bool Process::exited() const {
  std::lock_guard lock(wait_->mu);
  return wait_->status.has_value();
}

base::Result<RunResult> Run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                            ProcessOptions options, std::string_view input, std::stop_token stop) {
  options.argv = std::move(argv);
  options.stdoutMode = StreamMode::Pipe;
  options.stderrMode = StreamMode::Pipe;
  if (!input.empty()) options.stdinMode = StreamMode::Pipe;
  auto started = Process::Start(options);
  if (!started) return std::unexpected(started.error());
  Process& process = **started;
  // Written from a thread of its own, so that a program that writes before
  // it has read everything cannot block us; one that ends early only makes
  // the write fail.
  std::thread feeder;
  if (!input.empty()) {
    feeder = std::thread([&process, input] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      (void)process.WriteStdin(input);
      process.CloseStdin();
    });
  }
  std::stop_callback killOnStop(stop, [&process] { process.Kill(); });

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{process.stdoutFd(), POLLIN, 0}, {process.stderrFd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      process.Kill();
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  result.status = process.Wait();
  if (feeder.joinable()) feeder.join();
  return result;
}

base::Status StartDetached(std::vector<std::string> argv, ProcessOptions options) {
  options.argv = std::move(argv);
  auto started = Process::Start(options);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Process> process(std::move(*started));
  std::thread([process] { process->Wait(); }).detach();
  return {};
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
  }
}

}  // namespace platform
