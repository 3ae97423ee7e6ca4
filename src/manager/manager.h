#pragma once

namespace manager {

// The streaming server (go2rtc) beside the service: exactly one process,
// configured by "go2rtc_worker.yaml" in the working folder, listening on
// 127.0.0.1:1986, restarted when it is gone, paused while the tools are
// replaced.

// Frees port 1984 from a stale instance of the service, ends old streaming
// servers, writes the configuration and starts the monitor, which starts the
// server. Called once by the start routine, after camera.
void Init();

// Kills the server (its whole process group) and waits for it; the monitor
// never starts it again. Called once by the exit routine.
void Stop();

// The tools installer pauses the server (true: it is killed and every old
// server ended) before it replaces the program, and resumes it (false) at the
// end of every installation run; resuming also lets a server that was missing
// be tried again.
void SetUpdating(bool updating);

}  // namespace manager
