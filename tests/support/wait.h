#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Polls the condition until it holds or the time is up.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The count once it has not changed for `quiet` (or when the timeout is up):
// what was already on its way when something stopped has landed, however
// busy the machine.
size_t SettledCount(const std::function<size_t()>& count, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The process is gone, or a zombie nobody has collected yet.
bool ProcessEnded(int pid);

// The children of this process whose command name is `name` ("ffmpeg") and
// that have not ended (zombies left out).
std::vector<int> ChildProcesses(const std::string& name);

// While GoogleTest captures the standard error (CaptureStderr): whether the
// text was written to it so far, without ending the capture. Lets a test wait
// for a log line.
bool StderrHas(std::string_view text);

}  // namespace testsupport
