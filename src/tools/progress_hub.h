#pragma once

// The joinable broadcast behind every progress-line stream: a job of one kind
// runs at most once at a time; a second caller joins it and receives the
// same lines from then on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/line_queue.h"

namespace tools {

inline constexpr size_t kProgressQueueCapacity = 20;

// One joined caller's lines. Offering never waits: a full queue drops the
// line for this caller only.
using ProgressQueue = base::LineQueue;

class ProgressHub {
 public:
  // Offers the line to every subscriber, in order, without waiting.
  void Broadcast(const std::string& line);
  std::shared_ptr<ProgressQueue> AddSubscriber();
  // Removes the queue (not closing it); a queue not in the list is ignored.
  void RemoveSubscriber(const std::shared_ptr<ProgressQueue>& queue);
  // Closes every queue and empties the list.
  void CloseAll();

  // Beginning a job or joining the running one, in one step under the job
  // lock. The caller owns the job when `joined` is empty; it must then call
  // EndJob however the job ends. A joiner gets its queue, already added, and
  // the job's percentage at that moment.
  struct Entry {
    std::shared_ptr<ProgressQueue> joined;
    int percent = 0;
    bool owner() const { return joined == nullptr; }
  };
  Entry BeginOrJoin();
  // Clears running and closes every queue, under the job lock, so that no
  // caller can join between the two.
  void EndJob();

  void SetPercent(int percent);
  bool Running() const;
  int Percent() const;

 private:
  void closeAllLocked();

  // Lock order: jobMu_, then hubMu_.
  mutable std::mutex jobMu_;
  bool running_ = false;
  int percent_ = 0;
  std::mutex hubMu_;
  std::vector<std::shared_ptr<ProgressQueue>> subscribers_;
};

}  // namespace tools
