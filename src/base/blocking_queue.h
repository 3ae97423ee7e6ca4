#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

// A first-in, first-out queue of bounded size between tasks: Push waits while
// it is full, Pop while it is empty; the Try forms never wait.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  void Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  // Queues the item unless the queue is full; false when it was full.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  T Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return !items_.empty(); });
    return take();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

  // Waits while the queue is empty; none once a stop is requested.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [this] { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T take() {
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace base
