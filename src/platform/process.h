#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

// How a child's standard stream is connected.
enum class StreamMode { Null, Pipe, Inherit };

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  std::string workDir;  // empty: ours
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
  StreamMode stdinMode = StreamMode::Null;
  StreamMode stdoutMode = StreamMode::Null;
  StreamMode stderrMode = StreamMode::Null;
};

// How a process ended: the exit code, or the signal that killed it
// (code is then -1, like the exit code of a killed process elsewhere).
struct ExitStatus {
  int code = 0;
  int signal = 0;
  bool ok() const { return code == 0 && signal == 0; }
  std::string describe() const;  // "exit status 1", "signal: killed"
};

// A started child process. The child runs in its own session and process
// group (no controlling terminal), with default signal handling, with only
// the standard streams open. Kill ends the whole group.
//
// Wait and Kill/Signal may be called from different threads.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();  // closes the pipes; does not kill or wait
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Pipe ends (-1 when not piped). Reads return 0 at end of stream.
  base::Result<size_t> ReadStdout(char* buf, size_t size);
  base::Result<size_t> ReadStderr(char* buf, size_t size);
  base::Status WriteStdin(std::string_view data);
  void CloseStdin();
  int stdoutFd() const { return stdoutFd_; }
  int stderrFd() const { return stderrFd_; }

  // Blocks until the process ends (once reaped, later calls return the same).
  ExitStatus Wait();
  // The exit status when the process has ended, without blocking.
  std::optional<ExitStatus> TryWait();
  // Waits at most the timeout; nullopt when still running.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);

  void Kill();                 // SIGKILL to the process group
  void Signal(int signal);     // to the process group
  bool exited() const;

 private:
  Process() = default;
  struct WaitState;
  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::shared_ptr<WaitState> wait_;
};

// Runs a program to its end with its output captured, killing it (and its
// group) when the timeout passes or on a stop request. A non-empty input is
// written to its standard input (then closed) while the output is read.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timedOut = false;
};
base::Result<RunResult> Run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                            ProcessOptions options = {}, std::string_view input = {}, std::stop_token stop = {});

// Starts a program that outlives the call; it is reaped in the background.
base::Status StartDetached(std::vector<std::string> argv, ProcessOptions options = {});

// Full path of a program found in PATH; empty when not found.
std::string LookPath(const std::string& name);

// The whole of a small file such as /proc/<pid>/stat, read without
// exceptions: nullopt when it cannot be opened or read. A process that ends
// between the open and the read makes the read fail (ESRCH), which a standard
// stream reader reports by throwing.
std::optional<std::string> ReadSmallFile(const std::string& path);

}  // namespace platform
