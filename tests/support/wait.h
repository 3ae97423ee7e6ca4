#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Polls the condition until it holds or the time is up.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The process is gone, or a zombie nobody has collected yet.
bool ProcessEnded(int pid);

// The children of this process whose command name is `name` ("ffmpeg") and
// that have not ended (zombies left out).
std::vector<int> ChildProcesses(const std::string& name);

}  // namespace testsupport
