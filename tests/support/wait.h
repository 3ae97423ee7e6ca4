#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls the condition until it holds or the time is up.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The process is gone, or a zombie nobody has collected yet.
bool ProcessEnded(int pid);

}  // namespace testsupport
