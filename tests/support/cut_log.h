#pragma once

// The clip cuts that ended recording events asked for, with when: what a
// test puts in place of the cut to see which events ended and after what
// delay. Header-only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace testsupport {

class CutLog {
 public:
  struct Cut {
    std::string proofId;
    base::Time end;  // the event's end time
    std::chrono::steady_clock::time_point at;
  };

  void add(Cut cut) {
    std::lock_guard lock(mu_);
    cuts_.push_back(std::move(cut));
    cv_.notify_all();
  }

  // The latest cut of the proof video, waiting for one up to the timeout.
  std::optional<Cut> waitFor(const std::string& proofId, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    std::optional<Cut> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& cut : cuts_) {
        if (cut.proofId == proofId) found = cut;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cut> cuts_;
};

}  // namespace testsupport
