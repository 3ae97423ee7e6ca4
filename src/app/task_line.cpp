/*
 * Add queues work under mu_ and claims a slot when fewer than atOnce_ tasks run; each slot's
 * thread drains the turns until none wait, then frees the slot.
 */
#include "app/task_line.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

namespace app {

TaskLine::TaskLine(size_t atOnce, Logger log, std::string failureText)
    : atOnce_(atOnce), log_(std::move(log)), failureText_(std::move(failureText)) {}

void TaskLine::Add(Work work, const void* caller) {
  {
    std::lock_guard lock(mu_);
    auto turn = turns_.end();
    if (caller != nullptr) {
      turn = std::find_if(turns_.begin(), turns_.end(), [caller](const Turn& t) { return t.caller == caller; });
    }
    if (turn == turns_.end()) turn = turns_.insert(turns_.end(), Turn{caller, {}});
    turn->works.push_back(std::move(work));
    // All slots are taken: a running drain finds this work, since it rechecks the list under mu_
    // before freeing its slot.
    if (running_ == atOnce_) return;
    ++running_;
  }
  startTasks(1);
}

void TaskLine::Run(const Work& work) {
  std::promise<void> done;
  Add([&] {
    try {
      work();
    } catch (...) {
      // Wakes the waiter before drain logs the exception; done and work are captured by reference,
      // which holds because Run does not return before set_value.
      done.set_value();
      throw;
    }
    done.set_value();
  });
  done.get_future().wait();
}

void TaskLine::startTasks(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      std::thread([this] { drain(); }).detach();
      continue;
    } catch (const std::system_error& e) {
      log_.Warn().Str("error", e.what()).Msg("cannot start a task of a line of work");
    }
    std::unique_lock lock(mu_);
    // The thread did not start: free the slot if another task runs or nothing waits, else drain on
    // this thread.
    if (running_ > 1 || turns_.empty()) {
      --running_;
      continue;
    }
    lock.unlock();
    drain();
  }
}

TaskLine::Work TaskLine::takeNext() {
  Turn& turn = turns_.front();
  Work work = std::move(turn.works.front());
  turn.works.pop_front();
  if (turn.works.empty()) {
    turns_.pop_front();
  } else {
    // A served turn goes to the back: caller A with three works and B with one are served A, B, A,
    // A.
    turns_.splice(turns_.end(), turns_, turns_.begin());
  }
  return work;
}

void TaskLine::drain() {
  std::unique_lock lock(mu_);
  while (!turns_.empty()) {
    Work work = takeNext();
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      log_.Error().Str("panic", e.what()).Msg(failureText_);
    } catch (...) {
      log_.Error().Str("panic", "unknown error").Msg(failureText_);
    }
    work = nullptr;
    lock.lock();
  }
  --running_;
}

}  // namespace app
