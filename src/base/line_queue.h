#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace base {

// A bounded queue of text lines between one producer side and one reader.
// Offering never waits: a full or closed queue drops the line.
class LineQueue {
 public:
  enum class Take { Line, Closed, TimedOut };

  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  bool Offer(const std::string& line);  // false when full or closed
  // Waits up to `wait` for the next line. Lines offered before Close are
  // still handed out; Closed comes once the queue is closed and empty.
  Take Next(std::string& line, std::chrono::milliseconds wait);
  void Close();
  bool closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace base
