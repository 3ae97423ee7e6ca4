#include "net/dial_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/host_lookup.h"

namespace net {

namespace {

// How often the watcher looks at the stop requests of the dials it waits for.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(200);

using Clock = Socket::Clock;
using DialEnd = std::optional<base::Result<Socket>>;

// A dial on its way: looking its host up, then connecting.
struct WaitingDial {
  std::string host;
  std::string port;
  Clock::time_point deadline;
  std::stop_token stop;
  DialDone done;
  std::optional<HostLookup> lookup;    // until the host's addresses are known
  std::optional<DialAttempt> attempt;  // then

  // The first step, in the calling thread: what needs no wait.
  DialEnd start() {
    // No host is this machine, as for DialTCP.
    if (host.empty() || IsNumericHost(host)) return connect(LookupHost(host, port));
    lookup.emplace(host, port);
    if (lookup->done()) return lookedUp();
    return std::nullopt;
  }

  DialEnd lookedUp() {
    auto addresses = lookup->TakeResult();
    lookup.reset();
    return connect(std::move(addresses));
  }

  // Connects to what the lookup found; the end when that ends the dial.
  DialEnd connect(base::Result<std::vector<HostAddress>> addresses) {
    if (!addresses) return base::FailWrap("dial tcp", addresses.error());
    attempt.emplace(host, port, std::move(*addresses), deadline);
    if (attempt->done()) return attempt->TakeResult();
    return std::nullopt;
  }

  // The dial moved on by what poll() saw for its entries; its end once it
  // has ended.
  DialEnd advance(std::span<const pollfd> seen) {
    if (stop.stop_requested()) {
      if (lookup) return base::Failf("dial tcp: lookup {}: operation was canceled", host);
      return base::Failf("dial tcp {}: operation was canceled", attempt->address());
    }
    if (lookup) {
      lookup->Continue(seen);
      if (lookup->done()) return lookedUp();
      if (Clock::now() >= deadline) return base::Failf("dial tcp: lookup {}: i/o timeout", host);
      return std::nullopt;
    }
    attempt->Continue(seen.empty() ? 0 : seen.front().revents);
    if (attempt->done()) return attempt->TakeResult();
    return std::nullopt;
  }

  size_t addPolled(std::vector<pollfd>& polled) const {
    if (lookup) return lookup->AddPolled(polled);
    polled.push_back(pollfd{attempt->fd(), POLLOUT, 0});
    return 1;
  }

  Clock::time_point wakeAt() const { return lookup ? std::min(deadline, lookup->wakeAt()) : attempt->deadline(); }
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
      std::vector<size_t> polledBy;  // how many entries each dial has, in order
      for (const WaitingDial& dial : watched) polledBy.push_back(dial.addPolled(polled));
      (void)::poll(polled.data(), polled.size(), pollTimeout(watched));
      if ((polled[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
      std::vector<std::pair<DialDone, base::Result<Socket>>> ended;
      std::vector<WaitingDial> still;
      size_t first = 1;
      for (size_t i = 0; i < watched.size(); ++i) {
        WaitingDial& dial = watched[i];
        DialEnd end = dial.advance(std::span<const pollfd>(polled).subspan(first, polledBy[i]));
        first += polledBy[i];
        if (end) {
          ended.emplace_back(std::move(dial.done), std::move(*end));
          continue;
        }
        still.push_back(std::move(dial));
      }
      watched = std::move(still);
      for (auto& [done, result] : ended) report(done, std::move(result));
    }
  }

  // Until the nearest deadline or lookup time-out, and no longer than the
  // stop requests may wait to be seen.
  static int pollTimeout(const std::vector<WaitingDial>& watched) {
    auto wait = std::chrono::milliseconds::max();
    const auto now = Clock::now();
    for (const WaitingDial& dial : watched) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(dial.wakeAt() - now));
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

void DialInBackground(std::string_view host, std::string_view port, Clock::time_point deadline, std::stop_token stop,
                      DialDone done) {
  WaitingDial dial{std::string(host), std::string(port), deadline, std::move(stop), std::move(done), {}, {}};
  if (DialEnd end = dial.start()) {
    report(dial.done, std::move(*end));
    return;
  }
  dialWatch().Add(std::move(dial));
}

}  // namespace net
