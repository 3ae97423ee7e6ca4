#pragma once

#include <string>

namespace capture {

// Capture processes outlive a crash of ours (a process in the light form has
// no pipe to lose). Each one we start is written to the file "capture_pids"
// in the data folder, one per line: its pid, its start time (in clock ticks
// since boot, /proc/<pid>/stat) and its program file. The next start-up ends
// exactly those that still run: same pid, same start time, same program, an
// FFmpeg build, our user. Other FFmpeg processes on the machine are left alone.

std::string CapturePidFilePath();

// Adds a process we just started / removes one that ended; the file is
// rewritten whole (a new file renamed over the old) each time.
void RememberCaptureProcess(int pid);
void ForgetCaptureProcess(int pid);

// Ends the capture processes of an earlier run that are still running, then
// empties the file's list of them. Logs and pauses briefly when it ended any.
void cleanupOrphanedProcesses();

}  // namespace capture
