#include "playback/client_watch.h"

#include <chrono>

#include "app/task.h"

namespace playback {

namespace {

// A departed client is noticed within this time; the check is one poll().
constexpr auto kGonePollInterval = std::chrono::milliseconds(200);

}  // namespace

ClientWatch::ClientWatch(const net::Request& r)
    : poller_([this, &r](std::stop_token done) {
        while (app::SleepFor(kGonePollInterval, done)) {
          if (r.clientGone()) {
            gone_.request_stop();
            return;
          }
        }
      }) {}

ClientWatch::~ClientWatch() {
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
}

}  // namespace playback
