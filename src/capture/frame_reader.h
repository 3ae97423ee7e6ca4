#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"

namespace platform {
class Process;
}

namespace capture {

class ContinuousRecorder;

// One raw picture of a capture process: planar yuv420p, width × height × 3/2
// bytes.
struct RawFrame {
  int width = 0;
  int height = 0;
  std::string data;
  base::Time readAt;
};

// A queue of one place: a newer frame replaces one not yet taken, so a slow
// consumer always gets the newest picture and the reader never waits.
class LatestFrameSlot {
 public:
  void Put(std::shared_ptr<const RawFrame> frame);
  // The next frame; null once the slot is closed and empty.
  std::shared_ptr<const RawFrame> Take();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const RawFrame> frame_;
  bool closed_ = false;
};

// Reads the process's standard output continuously, whole frames of the
// code-reading size, so the process never blocks on a full pipe; each frame
// refreshes the recorder's data time and goes to QRFrameHook (when one is
// installed) through a one-place queue.
void StartFrameReader(const std::shared_ptr<ContinuousRecorder>& recorder,
                      const std::shared_ptr<platform::Process>& process);

}  // namespace capture
