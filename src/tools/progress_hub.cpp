/*
 * Keeps one job's running flag and percentage under the job lock and the joined callers' queues
 * under the hub lock. The owner broadcasts each line into every queue, and each joiner drains its
 * own. BeginOrJoin decides between owner and joiner in one locked step. EndJob clears the flag and
 * closes every queue in one locked step, so each joiner's relay sees its queue closed and ends.
 * The job lock is always taken before the hub lock.
 */
#include "tools/progress_hub.h"

#include <algorithm>

namespace tools {

void ProgressHub::Broadcast(const std::string& line) {
  std::lock_guard lock(hubMu_);
  for (const auto& queue : subscribers_) queue->Offer(line);
}

std::shared_ptr<ProgressQueue> ProgressHub::AddSubscriber() {
  auto queue = std::make_shared<ProgressQueue>(kProgressQueueCapacity);
  std::lock_guard lock(hubMu_);
  subscribers_.push_back(queue);
  return queue;
}

void ProgressHub::RemoveSubscriber(const std::shared_ptr<ProgressQueue>& queue) {
  std::lock_guard lock(hubMu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void ProgressHub::CloseAll() {
  std::lock_guard lock(hubMu_);
  closeAllLocked();
}

// The caller must hold hubMu_. Emptying the list after closing means a later Broadcast offers
// nothing to a closed queue.
void ProgressHub::closeAllLocked() {
  for (const auto& queue : subscribers_) queue->Close();
  subscribers_.clear();
}

ProgressHub::Entry ProgressHub::BeginOrJoin() {
  std::lock_guard job(jobMu_);
  if (running_) {
    Entry entry;
    entry.percent = percent_;
    // AddSubscriber takes hubMu_ while jobMu_ is held, which keeps the lock order. Because EndJob
    // needs jobMu_ too, this queue is added before EndJob's close and is closed by it.
    entry.joined = AddSubscriber();  // still under the job lock: the end step sees it
    return entry;
  }
  running_ = true;
  percent_ = 0;
  std::lock_guard hub(hubMu_);
  subscribers_.clear();
  return Entry{};
}

void ProgressHub::EndJob() {
  std::lock_guard job(jobMu_);
  running_ = false;
  std::lock_guard hub(hubMu_);
  closeAllLocked();
}

void ProgressHub::SetPercent(int percent) {
  std::lock_guard lock(jobMu_);
  percent_ = percent;
}

bool ProgressHub::Running() const {
  std::lock_guard lock(jobMu_);
  return running_;
}

int ProgressHub::Percent() const {
  std::lock_guard lock(jobMu_);
  return percent_;
}

}  // namespace tools
