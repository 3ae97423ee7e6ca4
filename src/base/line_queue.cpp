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

}  // namespace base
