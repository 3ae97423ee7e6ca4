/*
 * Makes a private temporary file with mkstemps, writes data to it in full and closes it. The
 * destructor closes a still-open descriptor and unlinks the path unless Release cleared it, so a
 * caller that keeps the file calls Release after moving it.
 */
#include "platform/temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/folders.h"

namespace platform {

namespace {

base::Status systemError() { return base::Fail(std::strerror(errno)); }

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status TempFile::Create(std::string_view prefix, std::string_view suffix) {
  std::string pattern =
      (std::filesystem::path(TempDir()) / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // The second argument is the suffix length, so the six X just before the suffix are the ones
  // replaced.
  fd_ = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd_ < 0) return systemError();
  path_ = std::move(pattern);
  return base::Ok();
}

base::Status TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    // Interrupted writes are retried, and short writes loop on the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status TempFile::Close() {
  const int fd = fd_;
  // Cleared first, so a failed close is not tried again by the destructor.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return systemError();
  return base::Ok();
}

}  // namespace platform
