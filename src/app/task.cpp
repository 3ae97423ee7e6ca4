#include "app/task.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/log.h"

namespace app {

std::optional<std::string> RunCatching(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    Log().Error().Str("panic", e.what()).Msg("task ended with an exception");
    return std::string(e.what());
  } catch (...) {
    Log().Error().Msg("task ended with an unknown exception");
    return std::string("unknown error");
  }
}

void Go(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { (void)RunCatching(fn); }).detach();
}

// Guarded by the queue's lock.
struct Timer::State {
  std::pair<std::chrono::steady_clock::time_point, uint64_t> key;
  std::function<void()> fn;
  bool stopped = false;
  bool fired = false;
};

namespace {

// The armed timers in firing order. One thread serves the queue while it
// holds a timer and ends when it is empty; the queue itself is never
// destroyed, so that the thread may outlive the statics at the end of the
// process.
struct TimerQueue {
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  std::mutex mu;
  std::condition_variable changed;
  std::map<Key, std::shared_ptr<Timer::State>> armed;
  uint64_t sequence = 0;
  bool serving = false;
};

TimerQueue& timerQueue() {
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

void serveTimers() {
  TimerQueue& queue = timerQueue();
  std::unique_lock lock(queue.mu);
  while (!queue.armed.empty()) {
    auto first = queue.armed.begin();
    // A copy: the wait reads its deadline again once woken, and a timer
    // stopped meanwhile has taken its key out of the queue.
    const std::chrono::steady_clock::time_point dueAt = first->first.first;
    if (dueAt > std::chrono::steady_clock::now()) {
      queue.changed.wait_until(lock, dueAt);
      continue;
    }
    std::shared_ptr<Timer::State> due = std::move(first->second);
    queue.armed.erase(first);
    due->fired = true;
    std::function<void()> fn = std::move(due->fn);
    lock.unlock();
    Go(std::move(fn));
    lock.lock();
  }
  queue.serving = false;
}

}  // namespace

bool Timer::Stop() {
  if (!state_) return false;
  TimerQueue& queue = timerQueue();
  std::lock_guard lock(queue.mu);
  if (state_->stopped || state_->fired) return false;
  state_->stopped = true;
  state_->fn = nullptr;
  queue.armed.erase(state_->key);
  return true;
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(timerQueue().mu);
  return !state_->stopped && !state_->fired;
}

Timer After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Timer timer;
  timer.state_ = std::make_shared<Timer::State>();
  TimerQueue& queue = timerQueue();
  std::lock_guard lock(queue.mu);
  timer.state_->key = {std::chrono::steady_clock::now() + delay, queue.sequence++};
  timer.state_->fn = std::move(fn);
  const bool first = queue.armed.empty() || timer.state_->key < queue.armed.begin()->first;
  queue.armed.emplace(timer.state_->key, timer.state_);
  if (!queue.serving) {
    queue.serving = true;
    std::thread(serveTimers).detach();
  } else if (first) {
    queue.changed.notify_one();
  }
  return timer;
}

bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace app
