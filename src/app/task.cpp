#include "app/task.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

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

struct Timer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool fired = false;
};

bool Timer::Stop() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->stopped || state_->fired) return false;
  state_->stopped = true;
  state_->cv.notify_all();
  return true;
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->stopped && !state_->fired;
}

Timer After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Timer timer;
  timer.state_ = std::make_shared<Timer::State>();
  auto state = timer.state_;
  Go([state, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(state->mu);
      const auto deadline = std::chrono::steady_clock::now() + delay;
      if (state->cv.wait_until(lock, deadline, [&] { return state->stopped; })) return;
      state->fired = true;
    }
    fn();
  });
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
