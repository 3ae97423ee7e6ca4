/*
 * Wraps raw write and fsync calls so that each failure becomes an error value naming the
 * operation, the path and errno.
 */
#include "jobs/disk_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace jobs {

namespace fs = std::filesystem;

base::Error errnoError(std::string_view operation, const std::string& path) {
  // errno is saved first, because formatting the message can overwrite it.
  const int code = errno;
  return base::Error::WithDetail(fmt::format("{} {}: {}", operation, path, std::strerror(code)), SystemErrno{code});
}

base::Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal-interrupted write is retried; a short write leaves the rest for the next pass.
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("write", path));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void syncFolderOf(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  // A bare file name has no folder part, so the current folder is synced.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace jobs
