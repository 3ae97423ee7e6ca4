/*
 * Reads the raw yuv420p pictures a capture process writes to its stdout, in whole frames of
 * QRFrameBytes, and marks the recorder as receiving data for each one. When QRFrameHook is set at
 * start, a second task takes frames from a LatestFrameSlot and calls the hook. The slot holds only
 * the newest untaken frame, so a slow hook skips frames instead of holding up the reader. When the
 * reader ends, it closes the slot, which ends the hook task.
 */
#include "capture/frame_reader.h"

#include "app/log.h"
#include "app/task.h"
#include "capture/command_lines.h"
#include "capture/hooks.h"
#include "capture/recorder.h"
#include "platform/process.h"

namespace capture {

namespace {

constexpr size_t kDrainChunk = 64 * 1024;

// Fills the buffer from the pipe; fails at the end of the stream ("EOF"
// before the first byte of a frame, "unexpected EOF" inside one) or on a read
// error.
base::Status readWhole(platform::Process& process, std::string& buffer) {
  // A pipe read may return fewer bytes than asked, so the loop keeps reading until the frame is
  // full.
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = process.ReadStdout(buffer.data() + filled, buffer.size() - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::Fail(filled == 0 ? "EOF" : "unexpected EOF");
    filled += *n;
  }
  return {};
}

// Without a usable frame size the output is still read away: a process whose
// pipe is full stops capturing.
void drain(platform::Process& process) {
  std::string buffer(kDrainChunk, '\0');
  while (true) {
    auto n = process.ReadStdout(buffer.data(), buffer.size());
    if (!n || *n == 0) return;
  }
}

void readFrames(const std::shared_ptr<ContinuousRecorder>& recorder, platform::Process& process,
                const std::shared_ptr<LatestFrameSlot>& slot) {
  const std::string& cam = recorder->cameraName;
  if (recorder->width <= 0) {
    app::Log().Error().Str("cam", cam).Msg("[QR] Invalid camera width, stopping QR loop");
    drain(process);
    return;
  }
  const FrameSize size = QRFrameSize(recorder->camera.qrWidth, recorder->width, recorder->height);
  if (size.width <= 0 || size.height <= 0) {
    app::Log().Error().Str("cam", cam).Int("w", size.width).Int("h", size.height)
        .Msg("[QR] Invalid QR dimensions, stopping QR loop");
    drain(process);
    return;
  }
  // A single short read ends the loop, because the reads stay on frame boundaries only while every
  // frame is read whole.
  const size_t frameBytes = QRFrameBytes(size);
  while (true) {
    // A fresh buffer for each frame, because the previous one was moved into a RawFrame that the
    // hook task may still hold.
    std::string buffer(frameBytes, '\0');
    if (auto read = readWhole(process, buffer); !read) {
      app::Log().Error().Err(read.error()).Str("cam", cam).Msg("[QR-PIPE] Error reading pipe (EOF or incomplete frame)");
      return;
    }
    const base::Time now = base::Now();
    recorder->MarkDataReceived(now);
    if (slot) slot->Put(std::make_shared<const RawFrame>(RawFrame{size.width, size.height, std::move(buffer), now}));
  }
}

}  // namespace

// After Close, frames are dropped. Otherwise a frame the hook has not yet taken is replaced, and
// the notify is sent outside the lock.
void LatestFrameSlot::Put(std::shared_ptr<const RawFrame> frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    frame_ = std::move(frame);
  }
  cv_.notify_one();
}

std::shared_ptr<const RawFrame> LatestFrameSlot::Take() {
  std::unique_lock lock(mu_);
  // Once closed, a pending frame is still handed out first; the next call returns null, which ends
  // the hook loop.
  cv_.wait(lock, [&] { return frame_ != nullptr || closed_; });
  return std::exchange(frame_, nullptr);
}

void LatestFrameSlot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void StartFrameReader(const std::shared_ptr<ContinuousRecorder>& recorder,
                      const std::shared_ptr<platform::Process>& process) {
  std::shared_ptr<LatestFrameSlot> slot;
  // The hook is copied once, so a hook set after this call has no effect on this reader.
  if (auto hook = QRFrameHook) {
    slot = std::make_shared<LatestFrameSlot>();
    app::Go([recorder, slot, hook = std::move(hook)] {
      while (auto frame = slot->Take()) hook(recorder, *frame);
    });
  }
  app::Go([recorder, process, slot] {
    readFrames(recorder, *process, slot);
    // Runs after every return path of readFrames, including the drain paths, so the hook task
    // never waits forever.
    if (slot) slot->Close();
  });
}

}  // namespace capture
