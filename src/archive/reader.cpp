#include "archive/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace archive {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

base::Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write {}: {}", path, std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

std::string archiveError(la::archive* a) {
  const char* text = la::archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

base::Result<ArchivePtr> openArchive(const std::string& path, bool bareToo) {
  ArchivePtr a(la::archive_read_new());
  if (!a) return base::Fail("cannot read archives");
  la::archive_read_support_filter_all(a.get());
  la::archive_read_support_format_zip(a.get());
  la::archive_read_support_format_7zip(a.get());
  la::archive_read_support_format_tar(a.get());
  if (bareToo) la::archive_read_support_format_raw(a.get());
  if (la::archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return base::Failf("open {}: {}", path, archiveError(a.get()));
  }
  return a;
}

base::Status copyEntryData(la::archive* a, int fd, const std::string& path,
                           const std::function<void(size_t)>& onBlock) {
  const void* block = nullptr;
  size_t size = 0;
  la::la_int64_t offset = 0;
  for (;;) {
    const int rc = la::archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::Failf("seek {}: {}", path, std::strerror(errno));
    }
    if (auto st = writeAll(fd, static_cast<const char*>(block), size, path); !st) return st;
    if (onBlock) onBlock(size);
  }
}

base::Status replaceWithEntry(la::archive* a, const std::string& target, mode_t mode,
                              const std::function<void(size_t)>& onBlock) {
  const std::filesystem::path path(target);
  const std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".unpacking")).string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Failf("open {}: {}", temporary, std::strerror(errno));
  base::Status copied = copyEntryData(a, fd, temporary, onBlock);
  if (copied && ::fchmod(fd, mode) != 0) copied = base::Failf("chmod {}: {}", temporary, std::strerror(errno));
  if (::close(fd) != 0 && copied) copied = base::Failf("close {}: {}", temporary, std::strerror(errno));
  if (copied && ::rename(temporary.c_str(), target.c_str()) != 0) {
    copied = base::Failf("rename {} {}: {}", temporary, target, std::strerror(errno));
  }
  if (!copied) ::unlink(temporary.c_str());
  return copied;
}

}  // namespace archive
