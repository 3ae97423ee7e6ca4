#include "net/dial_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace net {

namespace {

// How often the watcher looks at the stop requests of the dials it waits for.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(200);

struct WaitingDial {
  DialAttempt attempt;
  std::stop_token stop;
  DialDone done;
};

void report(const DialDone& done, base::Result<Socket> result) {
  try {
    done(std::move(result));
  } catch (...) {
    // The caller's own failure: the other dials go on.
  }
}

class DialWatch {
 public:
  void Add(WaitingDial dial) {
    {
      std::lock_guard lock(mu_);
      added_.push_back(std::move(dial));
      if (watching_) {
        wake();
        return;
      }
      watching_ = true;
    }
    try {
      std::thread([this] { watch(); }).detach();
      return;
    } catch (const std::system_error&) {
    }
    // Out of threads: this one watches until no dial waits.
    watch();
  }

 private:
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  // The watching thread's loop; the dials it watches are its own, only the
  // newly added ones are shared.
  void watch() {
    std::vector<WaitingDial> watched;
    std::vector<pollfd> polled;
    while (true) {
      {
        std::lock_guard lock(mu_);
        std::move(added_.begin(), added_.end(), std::back_inserter(watched));
        added_.clear();
        if (watched.empty()) {
          watching_ = false;
          return;
        }
      }
      polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const WaitingDial& dial : watched) polled.push_back(pollfd{dial.attempt.fd(), POLLOUT, 0});
      (void)::poll(polled.data(), polled.size(), pollTimeout(watched));
      if ((polled[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
      std::vector<std::pair<DialDone, base::Result<Socket>>> ended;
      std::vector<WaitingDial> still;
      for (size_t i = 0; i < watched.size(); ++i) {
        WaitingDial& dial = watched[i];
        if (dial.stop.stop_requested()) {
          ended.emplace_back(std::move(dial.done),
                             base::Failf("dial tcp {}: operation was canceled", dial.attempt.address()));
          continue;
        }
        dial.attempt.Continue(polled[i + 1].revents);
        if (dial.attempt.done()) {
          ended.emplace_back(std::move(dial.done), dial.attempt.TakeResult());
          continue;
        }
        still.push_back(std::move(dial));
      }
      watched = std::move(still);
      for (auto& [done, result] : ended) report(done, std::move(result));
    }
  }

  // Until the nearest deadline, and no longer than the stop requests may
  // wait to be seen.
  static int pollTimeout(const std::vector<WaitingDial>& watched) {
    auto wait = std::chrono::milliseconds::max();
    const auto now = DialAttempt::Clock::now();
    for (const WaitingDial& dial : watched) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(dial.attempt.deadline() - now));
      if (dial.stop.stop_possible()) wait = std::min<std::chrono::milliseconds>(wait, kStopCheckInterval);
    }
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
  }

  std::mutex mu_;
  std::vector<WaitingDial> added_;
  bool watching_ = false;
  const int wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// Never destroyed: its thread may outlive the statics at the end of the
// process.
DialWatch& dialWatch() {
  static auto* watch = new DialWatch;
  return *watch;
}

}  // namespace

void DialInBackground(std::string_view host, std::string_view port, std::chrono::milliseconds timeout,
                      std::stop_token stop, DialDone done) {
  WaitingDial dial{DialAttempt(host, port, timeout), std::move(stop), std::move(done)};
  if (dial.attempt.done()) {
    report(dial.done, dial.attempt.TakeResult());
    return;
  }
  dialWatch().Add(std::move(dial));
}

}  // namespace net
