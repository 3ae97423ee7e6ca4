#pragma once

#include <filesystem>
#include <memory>

#include "platform/process.h"

namespace testsupport {

// Another process that holds the lock on a file or folder for as long as it
// lives, as a writer of another running instance does; Kill ends it the way
// a crash would. It is "flock -x -o <path> sleep": the lock stays with flock
// itself, so that it is gone once flock is reaped.
class ForeignLock {
 public:
  explicit ForeignLock(const std::filesystem::path& path);
  ~ForeignLock();
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  void Kill();

 private:
  std::unique_ptr<platform::Process> process_;
};

}  // namespace testsupport
