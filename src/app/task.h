#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>

namespace app {

// Runs fn; an exception that escapes it is logged and its text returned
// ("unknown error" for one that is no std::exception), so that a worker loop
// fails that one item and goes on with the next.
std::optional<std::string> RunCatching(const std::function<void()>& fn);

// Starts a task: a detached thread running fn; an exception that escapes fn
// is logged, never propagated.
void Go(std::function<void()> fn);

// Runs fn in a task after the delay. The returned timer can be stopped
// before it fires (Stop returns true when it prevented the call). Timers
// wait in one queue served by one thread, which runs only while a timer is
// armed; no thread waits for a timer of its own.
class Timer {
 public:
  Timer() = default;
  bool Stop();
  bool active() const;

  struct State;  // the queue's record of the timer

 private:
  friend Timer After(std::chrono::nanoseconds delay, std::function<void()> fn);
  std::shared_ptr<State> state_;
};
Timer After(std::chrono::nanoseconds delay, std::function<void()> fn);

// Waits for the duration or until the stop token is triggered; returns false
// when it was stopped. Periodic loops are built on it.
bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace app
