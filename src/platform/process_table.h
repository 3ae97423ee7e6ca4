#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// Processes of this user found through /proc. Other users' processes are
// never listed, so nothing here can end them.

// The program file a process runs (/proc/<pid>/exe without the " (deleted)"
// mark of a replaced file); empty when it cannot be read.
std::string ProgramOf(int pid);

// The program file of this process.
std::string OwnProgram();

// Our processes (not this one) whose program file is programPath. The path is
// compared after resolving links, so "./x" and its absolute form match.
std::vector<int> OwnProcessesRunning(const std::string& programPath);

// Our processes (not this one) running programPath that hold a TCP socket
// whose local port is port (listening or connected; IPv4 or IPv6).
std::vector<int> OwnProcessesOnLocalTCPPort(int port, const std::string& programPath);

// Ends the process with SIGKILL (its whole group when it leads one) and waits
// until it is gone or a zombie, at most the timeout; true when it ended.
bool KillProcess(int pid, std::chrono::milliseconds timeout);

}  // namespace platform
