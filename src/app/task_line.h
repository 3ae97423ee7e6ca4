#pragma once

// Work that runs in tasks of its own, a few at a time: the rest waits in
// line, not each in a thread of its own. Tasks are started as work comes,
// up to the number allowed at once, and each ends when the line is empty.
// Waiting work is served in turns between its callers: one work of each
// caller in the order their turns came, so that a caller who queued much
// does not go all before one who came later. Work added without a caller is
// a caller of its own: such work is served first come, first served. When
// no task can be started (the machine is out of threads) and none serves
// the line, the caller's own thread works through it. Work that ends with
// an exception is logged with the line's text and the line goes on; the
// work is destroyed before the next is taken.

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "app/log.h"

namespace app {

class TaskLine {
 public:
  using Work = std::function<void()>;

  TaskLine(size_t atOnce, Logger log, std::string failureText);
  TaskLine(const TaskLine&) = delete;
  TaskLine& operator=(const TaskLine&) = delete;

  // `caller` tells callers apart (the address of what the work is for); it
  // is only compared, never read.
  void Add(Work work, const void* caller = nullptr);
  // Adds the work and returns once it has run.
  void Run(const Work& work);

 private:
  // A caller's waiting work.
  struct Turn {
    const void* caller;
    std::deque<Work> works;
  };

  void startTasks(size_t count);
  void drain();
  // The next work, round the turns; under mu_, with work waiting.
  Work takeNext();

  const size_t atOnce_;
  const Logger log_;
  const std::string failureText_;
  std::mutex mu_;
  std::list<Turn> turns_;  // the callers with waiting work, in turn order
  size_t running_ = 0;     // tasks started, or about to be
};

}  // namespace app
