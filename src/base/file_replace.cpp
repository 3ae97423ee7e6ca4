#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

namespace {

Error systemError(const char* operation, const std::string& path) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(errno)));
}

}  // namespace

Status ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(systemError("create", temporary));
  Status written = Ok();
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) written = std::unexpected(systemError("write", temporary));
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (written && ::fchmod(fd, mode) != 0) written = std::unexpected(systemError("chmod", temporary));
  if (::close(fd) != 0 && written) written = std::unexpected(systemError("close", temporary));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(systemError("rename", path));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace base
