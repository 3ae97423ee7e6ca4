/*
 * Shared libarchive plumbing for the unpackers: opening a reader with the chosen formats, summing
 * entry sizes in a dry pass, and writing the current entry to disk. replaceWithEntry owns the file
 * steps: it removes any leftover temporary, creates it exclusively without following links, copies
 * blocks through copyEntryData and writeAll, sets the mode, closes the file and renames it over
 * the target, removing the temporary on any failure. The caller must have just read the entry's
 * header, since the data read belongs to that entry.
 */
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
    // write may take fewer bytes than asked; the loop advances by n until the whole block is out,
    // and retries when a signal interrupts it.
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

base::Status copyEntryData(la::archive* a, int fd, const std::string& path,
                           const std::function<base::Status(size_t)>& onBlock) {
  const void* block = nullptr;
  size_t size = 0;
  la::la_int64_t offset = 0;
  for (;;) {
    const int rc = la::archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (onBlock) {
      // onBlock sees the size before anything is written, so a byte limit it enforces refuses a
      // block without putting it on disk.
      if (auto taken = onBlock(size); !taken) return taken;
    }
    // Sparse entries come with holes: place each block at its offset.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::Failf("seek {}: {}", path, std::strerror(errno));
    }
    if (auto st = writeAll(fd, static_cast<const char*>(block), size, path); !st) return st;
  }
}

base::Status supportFormat(la::archive* a, const std::string& format) {
  // With no format given, every compression filter and the zip, 7z and tar readers are enabled; a
  // named format enables only its own reader, and tar.gz adds only the gzip filter.
  if (format.empty()) {
    la::archive_read_support_filter_all(a);
    la::archive_read_support_format_zip(a);
    la::archive_read_support_format_7zip(a);
    la::archive_read_support_format_tar(a);
  } else if (format == "tar.gz") {
    la::archive_read_support_filter_gzip(a);
    la::archive_read_support_format_tar(a);
  } else if (format == "zip") {
    la::archive_read_support_format_zip(a);
  } else if (format == "7z") {
    la::archive_read_support_format_7zip(a);
  } else {
    return base::Failf("unsupported archive kind {}", format);
  }
  return base::Ok();
}

}  // namespace

std::string archiveError(la::archive* a) {
  const char* text = la::archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

base::Result<ArchivePtr> openArchive(const std::string& path, const std::string& format, bool bareToo) {
  ArchivePtr a(la::archive_read_new());
  if (!a) return base::Fail("cannot read archives");
  if (auto supported = supportFormat(a.get(), format); !supported) return std::unexpected(supported.error());
  // The raw reader takes a file that none of the enabled formats recognizes as one unnamed entry.
  if (bareToo) la::archive_read_support_format_raw(a.get());
  if (la::archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return base::Failf("open {}: {}", path, archiveError(a.get()));
  }
  return a;
}

base::Result<uint64_t> entriesSize(la::archive* a, const std::function<bool(la::archive*, la::archive_entry*)>& take) {
  uint64_t total = 0;
  la::archive_entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return total;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    // Entries whose header records no size add nothing, so the total can fall short of the bytes
    // later written.
    if (take(a, entry) && la::archive_entry_size_is_set(entry)) {
      total += static_cast<uint64_t>(la::archive_entry_size(entry));
    }
    la::archive_read_data_skip(a);
  }
}

base::Status replaceWithEntry(la::archive* a, const std::string& target, mode_t mode,
                              const std::function<base::Status(size_t)>& onBlock) {
  const std::filesystem::path path(target);
  // For target "/opt/x/tool" the temporary is "/opt/x/.tool.unpacking": it sits in the same
  // folder, so the rename replaces the target in one step.
  const std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".unpacking")).string();
  // A leftover of an earlier run (or a link planted in its place) goes first.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("remove {}: {}", temporary, std::strerror(errno));
  }
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", temporary, std::strerror(errno));
  base::Status copied = copyEntryData(a, fd, temporary, onBlock);
  // Each later step runs only while copied holds no error, but close always runs so that the
  // descriptor is released.
  if (copied && ::fchmod(fd, mode) != 0) copied = base::Failf("chmod {}: {}", temporary, std::strerror(errno));
  if (::close(fd) != 0 && copied) copied = base::Failf("close {}: {}", temporary, std::strerror(errno));
  if (copied && ::rename(temporary.c_str(), target.c_str()) != 0) {
    copied = base::Failf("rename {} {}: {}", temporary, target, std::strerror(errno));
  }
  if (!copied) ::unlink(temporary.c_str());
  return copied;
}

}  // namespace archive
