#include "base/line_queue.h"

namespace base {

bool LineQueue::Offer(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(line);
  }
  cv_.notify_one();
  return true;
}

LineQueue::Take LineQueue::Next(std::string& line, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return !lines_.empty() || closed_; })) return Take::TimedOut;
  if (lines_.empty()) return Take::Closed;
  line = std::move(lines_.front());
  lines_.pop_front();
  return Take::Line;
}

void LineQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool LineQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<LineQueue> LineSubscribers::Add(const std::string& key) {
  auto queue = std::make_shared<LineQueue>(capacity_);
  std::lock_guard lock(mu_);
  queues_[key].push_back(queue);
  return queue;
}

void LineSubscribers::Remove(const std::string& key, const std::shared_ptr<LineQueue>& queue) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  std::erase(it->second, queue);
  if (it->second.empty()) queues_.erase(it);
}

void LineSubscribers::Send(const std::string& key, const std::string& line) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  for (const auto& queue : it->second) queue->Offer(line);
}

void LineSubscribers::CloseAll(const std::string& key) { SendLastAndClose(key, ""); }

void LineSubscribers::SendLastAndClose(const std::string& key, const std::string& line) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  for (const auto& queue : it->second) {
    if (!line.empty()) queue->Offer(line);
    queue->Close();
  }
  queues_.erase(it);
}

}  // namespace base
