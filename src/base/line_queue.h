#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The followers of many keys (one file path each, say): per key a list of
// line queues, each line offered to every queue of its key without waiting.
class LineSubscribers {
 public:
  explicit LineSubscribers(size_t queueCapacity) : capacity_(queueCapacity) {}

  std::shared_ptr<LineQueue> Add(const std::string& key);
  // Takes the queue out of the key's list (without closing it).
  void Remove(const std::string& key, const std::shared_ptr<LineQueue>& queue);
  void Send(const std::string& key, const std::string& line);
  // Closes every queue of the key and forgets them.
  void CloseAll(const std::string& key);
  // Offers a last line (unless empty) to the key's queues, then closes and
  // forgets them in the same step, so that a queue added for the key's next
  // run can be neither sent that line nor closed by it.
  void SendLastAndClose(const std::string& key, const std::string& line);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<LineQueue>>> queues_;
};

}  // namespace base
