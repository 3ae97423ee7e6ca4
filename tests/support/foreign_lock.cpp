/*
 * Starts flock holding an exclusive lock on the path while a shell sleeps under it. It reads the
 * shell's line from the pipe, so the constructor returns only once the lock is held. Kill, also
 * run by the destructor, ends and reaps the process.
 */
#include "support/foreign_lock.h"

#include <gtest/gtest.h>

namespace testsupport {

ForeignLock::ForeignLock(const std::filesystem::path& path) {
  platform::ProcessOptions options;
  options.argv = {"flock", "-x", "-o", path.string(), "sh", "-c", "echo locked; exec sleep 600"};
  options.stdoutMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  if (!started) return;
  process_ = std::move(*started);
  // The line comes once the lock is taken.
  char line[16] = {};
  // The shell echoes "locked" only after flock has the lock, so this blocking read returning bytes
  // means the lock is taken.
  auto read = process_->ReadStdout(line, sizeof line);
  EXPECT_TRUE(read && *read > 0) << "flock did not take the lock of " << path;
}

ForeignLock::~ForeignLock() { Kill(); }

void ForeignLock::Kill() {
  if (!process_) return;
  process_->Kill();
  // Reaping flock is what frees the lock. The reset makes later Kill calls return at once.
  process_->Wait();
  process_.reset();
}

}  // namespace testsupport
