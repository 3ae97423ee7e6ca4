#pragma once

#include <string>
#include <utility>

namespace capture {

// Capture processes outlive a crash of ours (a process in the light form has
// no pipe to lose). The file "capture_pids" in the data folder names this
// run's capture session ("session <id>", written before the first capture
// starts) and lists each capture we started, one per line: its pid, its start
// time (in clock ticks since boot, /proc/<pid>/stat) and its program file.
// Every capture carries the session in its environment, so that one whose pid
// never reached the file (we were killed between its start and the write) is
// found as well. The next start-up ends exactly these processes that still
// run: listed ones with the same pid, start time and program, and any of the
// session's; always an FFmpeg build of our user. Other FFmpeg processes on the
// machine are left alone.

std::string CapturePidFilePath();

// The environment entry a capture process is started with. The file names
// this run's session once this returns.
std::pair<std::string, std::string> CaptureSessionEnv();

// Adds a process we just started / removes one that ended; the file is
// rewritten whole (a new file renamed over the old) each time.
void RememberCaptureProcess(int pid);
void ForgetCaptureProcess(int pid);

// Ends the capture processes of an earlier run that are still running: an
// interrupt first, so that FFmpeg closes the segment it writes, then a kill
// for those still running after the grace (RecorderTimings). The file then
// names this run's session and captures. Logs and pauses briefly when it
// ended any.
void cleanupOrphanedProcesses();

}  // namespace capture
