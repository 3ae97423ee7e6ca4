#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

// Sets the process time zone (TZ, a POSIX rule such as "<+07>-7" needs no
// zone database) for the lifetime of the object, then restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& rule) : env_(std::make_unique<ScopedEnv>("TZ", rule)) { tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testsupport
